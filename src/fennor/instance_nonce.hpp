#pragma once

#include <string>

namespace quarn::fennor {

// A fresh instance nonce: 32 lower-case hex digits from the system's random source, so that every
// extension process publishes a value no earlier instance has published.
std::string makeInstanceNonce();

}  // namespace quarn::fennor
