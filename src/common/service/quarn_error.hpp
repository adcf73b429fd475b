#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace quarn::common {

// The error that the console client's share-link calls throw. A console answer with any HTTP status is an
// answer, not an error: these calls throw only when they got no usable answer, and then wrap what went wrong
// (an SDKError of the transport, the time limit, the connection, ...).
class QuarnError : public std::runtime_error {
  public:
    enum class Kind {
        notFound,            // the item or link is not on the console
        wrapped,             // another error, kept in underlying()
        shareLinksDisabled,  // the console does not allow share links
        invalidAnswer,       // the console's answer could not be used
    };

    static QuarnError notFound(const std::string& description);
    static QuarnError shareLinksDisabled();
    static QuarnError invalidAnswer(const std::string& description);
    // The description is the wrapped error's own (its what()), or a general text when it has none.
    static QuarnError wrapping(std::exception_ptr underlying);

    Kind kind() const { return kind_; }
    // The wrapped error of Kind::wrapped; null for the other kinds.
    const std::exception_ptr& underlying() const { return underlying_; }

  private:
    QuarnError(Kind kind, const std::string& description, std::exception_ptr underlying)
        : std::runtime_error(description), kind_(kind), underlying_(std::move(underlying)) {}

    Kind kind_;
    std::exception_ptr underlying_;
};

}  // namespace quarn::common
