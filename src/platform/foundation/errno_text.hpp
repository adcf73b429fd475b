#pragma once

#include <string>
#include <string_view>

namespace quarn::platform {

// The system's text for an errno value.
std::string errnoText(int error);

// "what: <the system's text for error>", the form of the messages about a failed system call.
std::string errnoText(std::string_view what, int error);

}  // namespace quarn::platform
