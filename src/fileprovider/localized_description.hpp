#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quarn {

// What an error that carries no text of its own is described as.
inline constexpr std::string_view kUnknownErrorDescription = "The operation could not be completed.";

// The text of a caught error: what() of a std::exception, kUnknownErrorDescription for anything else.
std::string localizedDescription(const std::exception_ptr& error);

}  // namespace quarn
