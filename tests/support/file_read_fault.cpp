/*
 * Injects read failures into whatever uses the callable from reader(): failWith() stores an error
 * number and a count, and the callable checks them before each real read.
 */
#include "support/file_read_fault.hpp"

#include <cstring>

namespace quarn::testing {

void FileReadFault::failWith(int errorNumber, int reads) {
    std::lock_guard lock(state_->mutex);
    state_->errorNumber = errorNumber;
    state_->reads = reads;
}

platform::SharedDefaults::FileReader FileReadFault::reader() const {
    // Captures the shared state rather than `this`, so later failWith() calls still reach readers
    // already handed out.
    return [state = state_](const std::filesystem::path& file, const platform::PrivateFileRules& rules) {
        int error = 0;
        {
            std::lock_guard lock(state->mutex);
            if (state->errorNumber != 0 && state->reads != 0) {
                error = state->errorNumber;
                // With a count of 2, two reads fail and the third reaches the file; a negative
                // count is never lowered, so it does not run out.
                if (state->reads > 0) {
                    --state->reads;
                }
            }
        }
        if (error != 0) {
            throw platform::PrivateFileError(platform::PrivateFileError::Reason::systemError,
                                             std::strerror(error), error);
        }
        return platform::readPrivateFile(file, rules);
    };
}

}  // namespace quarn::testing
