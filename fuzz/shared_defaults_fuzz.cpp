// libFuzzer entry for an app group's shared defaults file: the input is the file's bytes. Whatever the file
// holds, values() reads it (a damaged file as no values); a change of one key rewrites the file from what
// was read, so reading it again gives the same values with just that key changed. A damaged file is kept
// aside once, with every one of its bytes; a file that gave values is not kept aside.
//
// Each input starts from a folder without copies of damaged files, as a user's does: copies that earlier
// inputs left would pile up over the run until their names ran out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_folders.hpp"
#include "platform/foundation/shared_defaults.hpp"

using namespace quarn;

namespace {

// The copies of damaged files kept aside beside `file`: <file>.corrupt, <file>.corrupt.2, ...
std::vector<std::filesystem::path> setAsideCopies(const std::filesystem::path& file) {
    const std::string prefix = file.filename().string() + ".corrupt";
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) {
            copies.push_back(entry.path());
        }
    }
    return copies;
}

std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::SharedDefaults defaults(fuzz::fuzzFolders(), "group.fuzz");
    static constexpr std::string_view kKey = "fuzz.written";
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz::writeFuzzFile(defaults.file(), input);
    for (const auto& copy : setAsideCopies(defaults.file())) {
        std::filesystem::remove(copy);
    }

    auto before = defaults.values();
    const bool gaveValues = !before.empty();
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

    const auto copies = setAsideCopies(defaults.file());
    if (copies.size() > 1 || (copies.size() == 1 && (gaveValues || bytesOf(copies.front()) != input))) {
        std::abort();
    }
    return 0;
}
