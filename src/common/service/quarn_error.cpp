/*
 * Builds the share-link errors through named factories, so that kind, text and underlying error
 * always fit together; only wrapping() stores an underlying error.
 */
#include "common/service/quarn_error.hpp"

namespace quarn::common {

QuarnError QuarnError::notFound(const std::string& description) {
    return QuarnError(Kind::notFound, description, nullptr);
}

QuarnError QuarnError::shareLinksDisabled() {
    return QuarnError(Kind::shareLinksDisabled, "Share links are disabled on this console.", nullptr);
}

QuarnError QuarnError::invalidAnswer(const std::string& description) {
    return QuarnError(Kind::invalidAnswer, description, nullptr);
}

QuarnError QuarnError::wrapping(std::exception_ptr underlying) {
    std::string description = "The console request failed.";
    // Rethrowing is the only way to read the message behind an exception_ptr. A null pointer, or
    // an exception not derived from std::exception, leaves the general text in place.
    try {
        if (underlying) {
            std::rethrow_exception(underlying);
        }
    } catch (const std::exception& error) {
        description = error.what();
    } catch (...) {
    }
    return QuarnError(Kind::wrapped, description, std::move(underlying));
}

}  // namespace quarn::common
