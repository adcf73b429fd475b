// libFuzzer entry for an app group's shared defaults file: the input is the file's bytes. Whatever the file
// holds, values() reads it (a damaged file as no values); a change of one key rewrites the file from what
// was read, so reading it again gives the same values with just that key changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_folders.hpp"
#include "platform/foundation/shared_defaults.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::SharedDefaults defaults(fuzz::fuzzFolders(), "group.fuzz");
    static constexpr std::string_view kKey = "fuzz.written";
    fuzz::writeFuzzFile(defaults.file(), std::string_view(reinterpret_cast<const char*>(data), size));

    auto before = defaults.values();
    if (!defaults.setValue(kKey, 7)) {
        std::abort();
    }
    auto after = defaults.values();
    const auto written = after.find(std::string(kKey));
    if (written == after.end() || written->second != 7) {
        std::abort();
    }
    before.erase(std::string(kKey));
    after.erase(std::string(kKey));
    if (before != after) {
        std::abort();
    }
    return 0;
}
