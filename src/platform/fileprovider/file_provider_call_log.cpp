/*
 * Keeps calls in a mutex-guarded vector and hands readers copies made under the lock, so a result
 * stays unchanged while other threads go on recording or clearing.
 */
#include "platform/fileprovider/file_provider_call_log.hpp"

#include <ostream>
#include <utility>

namespace quarn::platform {

std::ostream& operator<<(std::ostream& out, const FileProviderCall& call) {
    out << call.name << "(";
    for (std::size_t i = 0; i < call.arguments.size(); ++i) {
        // The separator belongs to the following argument, so none trails: f with a and b prints
        // f("a", "b"), and with no arguments f().
        out << (i == 0 ? "\"" : ", \"") << call.arguments[i] << "\"";
    }
    return out << ")";
}

void FileProviderCallLog::record(FileProviderCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<FileProviderCall> FileProviderCallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<FileProviderCall> FileProviderCallLog::callsNamed(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<FileProviderCall> named;
    for (const auto& call : calls_) {
        if (call.name == name) {
            named.push_back(call);
        }
    }
    return named;
}

void FileProviderCallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

}  // namespace quarn::platform
