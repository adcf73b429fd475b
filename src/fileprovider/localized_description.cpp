/*
 * Turns a captured exception into text by rethrowing it.
 */
#include "fileprovider/localized_description.hpp"

namespace quarn {

std::string localizedDescription(const std::exception_ptr& error) {
    try {
        // `error` must hold an exception: rethrowing a null pointer is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return std::string(kUnknownErrorDescription);
    }
}

}  // namespace quarn
