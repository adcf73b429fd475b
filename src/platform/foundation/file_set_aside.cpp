#include "platform/foundation/file_set_aside.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSetAsideSuffix = ".corrupt";
// Longer numbers are not taken for copies of ours, so that one past the highest always fits.
constexpr std::size_t kMaxSetAsideNumberDigits = 18;

fs::path withNameSuffix(fs::path file, std::string_view suffix) {
    file += std::string(suffix);
    return file;
}

// <file>.corrupt for the first copy, <file>.corrupt.<number> for later ones.
fs::path setAsideName(const fs::path& file, std::uint64_t number) {
    return withNameSuffix(file, number == 1 ? std::string(kSetAsideSuffix)
                                            : std::string(kSetAsideSuffix) + "." + std::to_string(number));
}

// The number of `name` as a copy of the file named `fileName`, as setAsideName() writes it; none for any
// other name (side files, leading zeros, .corrupt.1).
std::optional<std::uint64_t> setAsideNumber(std::string_view name, const std::string& fileName) {
    if (!name.starts_with(fileName) || !name.substr(fileName.size()).starts_with(kSetAsideSuffix)) {
        return std::nullopt;
    }
    name.remove_prefix(fileName.size() + kSetAsideSuffix.size());
    if (name.empty()) {
        return 1;
    }
    if (name.front() != '.' || name.size() < 2 || name[1] == '0' ||
        name.size() - 1 > kMaxSetAsideNumberDigits) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), number);
    if (error != std::errc() || end != name.data() + name.size() || number < 2) {
        return std::nullopt;
    }
    return number;
}

// The numbers of the copies of `file` kept so far, lowest (oldest) first.
std::vector<std::uint64_t> keptCopies(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string fileName = file.filename().string();
    std::vector<std::uint64_t> numbers;
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        if (const auto number = setAsideNumber(entry->path().filename().string(), fileName)) {
            numbers.push_back(*number);
        }
    }
    if (error) {
        throw SetAsideError("its folder cannot be listed (" + error.message() + ")");
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Removes the oldest copies (with their side files) until at most kMaxSetAsideCopies are kept, the newest
// (the last of `numbers`) always among them. A copy that cannot be removed stays, and the next oldest goes
// in its place. Returns the names removed.
std::vector<fs::path> makeRoom(const fs::path& file, const std::vector<std::uint64_t>& numbers,
                               std::span<const std::string_view> sideFileSuffixes) {
    std::vector<fs::path> removed;
    std::size_t kept = numbers.size();
    for (std::size_t i = 0; kept > kMaxSetAsideCopies && i + 1 < numbers.size(); ++i) {
        const auto oldest = setAsideName(file, numbers[i]);
        const bool gone = ::unlink(oldest.c_str()) == 0;
        if (!gone && errno != ENOENT) {
            continue;
        }
        for (const auto suffix : sideFileSuffixes) {
            ::unlink(withNameSuffix(oldest, suffix).c_str());
        }
        if (gone) {
            removed.push_back(oldest);
        }
        --kept;
    }
    return removed;
}

}  // namespace

std::string SetAsideCopy::describe() const {
    std::string text = "'" + aside.string() + "'";
    if (gaveWay.empty()) {
        return text;
    }
    text += gaveWay.size() == 1 ? " (the oldest copy, " : " (the oldest copies, ";
    for (const auto& old : gaveWay) {
        text += '\'';
        text += old.string();
        text += "', ";
    }
    return text + "gave way)";
}

SetAsideCopy keepDamagedFileAside(const fs::path& file, std::span<const std::string_view> sideFileSuffixes) {
    auto numbers = keptCopies(file);
    std::uint64_t number = numbers.empty() ? 1 : numbers.back() + 1;
    SetAsideCopy copy;
    // The name is free unless a program that does not take the caller's lock made it since the listing.
    for (;; ++number) {
        copy.aside = setAsideName(file, number);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.aside.c_str(), RENAME_NOREPLACE) == 0) {
            break;
        }
        if (errno != EEXIST) {
            throw SetAsideError(std::strerror(errno));
        }
        numbers.push_back(number);
    }
    numbers.push_back(number);
    std::string failure;
    for (const auto suffix : sideFileSuffixes) {
        const auto side = withNameSuffix(file, suffix);
        if (::rename(side.c_str(), withNameSuffix(copy.aside, suffix).c_str()) != 0 && errno != ENOENT &&
            failure.empty()) {
            failure = "its side file '" + side.string() + "' cannot follow it (" + std::strerror(errno) + ")";
        }
    }
    copy.gaveWay = makeRoom(file, numbers, sideFileSuffixes);
    if (!failure.empty()) {
        throw SetAsideError(failure);
    }
    return copy;
}

}  // namespace quarn::platform
