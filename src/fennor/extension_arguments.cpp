/*
 * Turns the command line into an ExtensionArguments or throws with the reason for the first
 * problem met. parse() walks the arguments in pairs of option and value and hands the lifeline's
 * text to descriptorNumber(). Its two optionals also mark what has been given, which is how a
 * repeated option and a missing domain are noticed.
 */
#include "fennor/extension_arguments.hpp"

#include <charconv>
#include <string_view>

#include "platform/fileprovider/extension_program.hpp"

namespace quarn::fennor {
namespace {

// The whole text has to be a number that fits an int and is not negative: "5" gives 5, while "5x",
// "", "-1" and "99999999999" throw.
int descriptorNumber(std::string_view text) {
    int value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) {
        throw ExtensionArgumentsError("the lifeline is not a descriptor number: '" + std::string(text) + "'");
    }
    return value;
}

}  // namespace

ExtensionArguments ExtensionArguments::parse(int argc, const char* const* argv) {
    std::optional<std::string> domainId;
    std::optional<int> lifelineFd;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const bool isDomain = option == platform::kExtensionDomainArgument;
        const bool isLifeline = option == platform::kExtensionLifelineArgument;
        if (!isDomain && !isLifeline) {
            throw ExtensionArgumentsError("unknown argument '" + std::string(option) + "'");
        }
        // Checked before the next entry is read: past the last argument argv holds a null pointer,
        // from which no string_view can be made.
        if (i + 1 >= argc) {
            throw ExtensionArgumentsError(std::string(option) + " needs a value");
        }
        // The extra step skips the value: with the option at 1, the value is at 2 and the loop
        // goes on at 3.
        const std::string_view value = argv[++i];
        if (isDomain) {
            if (domainId) {
                throw ExtensionArgumentsError(std::string(option) + " is given twice");
            }
            if (value.empty()) {
                throw ExtensionArgumentsError("the domain id is empty");
            }
            domainId = std::string(value);
        } else {
            if (lifelineFd) {
                throw ExtensionArgumentsError(std::string(option) + " is given twice");
            }
            lifelineFd = descriptorNumber(value);
        }
    }
    if (!domainId) {
        throw ExtensionArgumentsError(std::string(platform::kExtensionDomainArgument) + " is missing");
    }
    return ExtensionArguments{std::move(*domainId), lifelineFd};
}

}  // namespace quarn::fennor
