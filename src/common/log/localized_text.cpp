/*
 * Finds user-visible texts by key and fills in their placeholders. Lookups share one process-wide
 * table under a shared lock, and setTranslations() swaps that table under an exclusive one, so a
 * lookup sees either the old table or the new one, whole. Filling keeps no state: format() turns
 * its arguments into strings and formatTexts() places them in a single pass over the pattern.
 */
#include "common/log/localized_text.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarn::common {
namespace {

// The application's English string table: the texts of the keys whose lookup default is not the English
// text itself (a placeholder such as "----"). Installed translations come first.
constexpr std::pair<std::string_view, std::string_view> kEnglishTable[] = {
    {"alert.storageMissing.message",
     "A storage pool of this console can't be found. Files stored on it can't be opened or synced until it "
     "is back."},
};

std::string_view englishOr(std::string_view key, std::string_view fallback) {
    for (const auto& [tableKey, text] : kEnglishTable) {
        if (tableKey == key) {
            return text;
        }
    }
    return fallback;
}

class Translations {
  public:
    static Translations& instance() {
        static Translations translations;
        return translations;
    }

    std::string lookup(std::string_view key, std::string_view fallback) const {
        std::shared_lock lock(mutex_);
        const auto found = table_.find(key);
        // The text is copied while the lock is held; a view into the table could dangle after the
        // next replace().
        return found != table_.end() ? found->second : std::string(englishOr(key, fallback));
    }

    void replace(LocalizedText::Table table) {
        std::unique_lock lock(mutex_);
        // The old table ends up in the parameter, which is destroyed after the lock is released.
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
        // Tested before the placeholders, so "%%@" gives "%@" and takes no argument.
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
        // One byte is copied as it stands, so the loop always advances: "%@ of %lld" with the
        // single argument "3" gives "3 of %lld".
        if (!filled) {
            out += pattern.front();
            pattern.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace quarn::common
