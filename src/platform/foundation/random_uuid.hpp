#pragma once

#include <string>

namespace quarn::platform {

enum class UUIDCase { lower, upper };

// A new random (version 4) UUID in standard text form (36 characters), from a generator seeded once per
// thread from the system's random source. Any thread.
std::string randomUUIDText(UUIDCase letters = UUIDCase::lower);

}  // namespace quarn::platform
