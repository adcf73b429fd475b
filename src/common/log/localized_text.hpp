#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarn::common {

// A user-visible text: its lookup key and the English text shown when no translation has it.
struct TextKey {
    std::string_view key;
    std::string_view english;
};

// The user-visible texts named in more than one place.
namespace texts {
inline constexpr TextKey disconnectReasonAppTerminated{
    "provider.disconnectReason.appTerminated", "Orvex Quarn needs to be running in order to sync files."};
}  // namespace texts

// The one place where user-visible texts are looked up and filled in. Only English ships so far: a key
// answers its installed translation, else the application's English string table (for the few keys whose
// default is a placeholder), else its English default. Safe from any thread.
class LocalizedText {
  public:
    using Table = std::map<std::string, std::string, std::less<>>;

    LocalizedText() = delete;

    static std::string localized(std::string_view key, std::string_view englishDefault);
    static std::string localized(const TextKey& text) { return localized(text.key, text.english); }

    // Replaces the translations (key -> text) that localized() prefers to the English defaults; an empty
    // table goes back to English.
    static void setTranslations(Table table);

    // Fills the placeholders of `pattern` in order: "%@" and "%lld" each take the next argument, "%%" is a
    // "%". Arguments are texts (written as they stand: a "%@" inside one stays "%@") or integers (decimal).
    // A placeholder without an argument is left as it stands, extra arguments are ignored, and any other
    // "%" is kept: the pattern is never handed to printf.
    template <typename... Args>
    static std::string format(std::string_view pattern, const Args&... args) {
        const std::vector<std::string> values{textOf(args)...};
        return formatTexts(pattern, values);
    }

    static std::string formatTexts(std::string_view pattern, std::span<const std::string> arguments);

  private:
    template <typename T>
    static std::string textOf(const T& value) {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(value));
        } else {
            static_assert(std::integral<T> && !std::is_same_v<T, bool>,
                          "a placeholder takes a text or an integer");
            return std::to_string(value);
        }
    }
};

}  // namespace quarn::common
