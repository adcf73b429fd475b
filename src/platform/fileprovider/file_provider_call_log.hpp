#pragma once

#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::platform {

// One call made of the File Provider stand-in, as tests of its callers check it: the operation's name (the
// member called: "addDomain", "signalEnumerator", ...) and its arguments as text.
struct FileProviderCall {
    std::string name;
    std::vector<std::string> arguments;

    bool operator==(const FileProviderCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileProviderCall& call);

// The calls of one object in the order they were made, recorded when each call starts (so a call that
// fails or stalls is recorded too). Safe from any thread.
class FileProviderCallLog {
  public:
    void record(FileProviderCall call);
    std::vector<FileProviderCall> calls() const;
    // The calls named `name`, in order.
    std::vector<FileProviderCall> callsNamed(const std::string& name) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<FileProviderCall> calls_;
};

}  // namespace quarn::platform
