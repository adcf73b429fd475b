#include "common/log/localized_text.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarn::common {
namespace {

class Translations {
  public:
    static Translations& instance() {
        static Translations translations;
        return translations;
    }

    std::string lookup(std::string_view key, std::string_view fallback) const {
        std::shared_lock lock(mutex_);
        const auto found = table_.find(key);
        return found != table_.end() ? found->second : std::string(fallback);
    }

    void replace(LocalizedText::Table table) {
        std::unique_lock lock(mutex_);
        table_.swap(table);
    }

  private:
    mutable std::shared_mutex mutex_;
    LocalizedText::Table table_;
};

}  // namespace

std::string LocalizedText::localized(std::string_view key, std::string_view englishDefault) {
    return Translations::instance().lookup(key, englishDefault);
}

void LocalizedText::setTranslations(Table table) {
    Translations::instance().replace(std::move(table));
}

std::string LocalizedText::formatTexts(std::string_view pattern, std::span<const std::string> arguments) {
    static constexpr std::string_view placeholders[] = {"%@", "%lld"};
    std::string out;
    out.reserve(pattern.size());
    std::size_t next = 0;
    while (!pattern.empty()) {
        if (pattern.starts_with("%%")) {
            out += '%';
            pattern.remove_prefix(2);
            continue;
        }
        bool filled = false;
        for (const auto placeholder : placeholders) {
            if (pattern.starts_with(placeholder) && next < arguments.size()) {
                out += arguments[next++];
                pattern.remove_prefix(placeholder.size());
                filled = true;
                break;
            }
        }
        if (!filled) {
            out += pattern.front();
            pattern.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace quarn::common
