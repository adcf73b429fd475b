#include "common/monitors/folder_enumeration_monitor.hpp"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace quarn::common {

namespace {

// Reads a listing page's body as events, without building it: the count of the top-level "items" array and
// the top-level "cursor". Where a member name repeats, its last value counts (as in a parsed object). The
// parser is the same as for a whole document, so a body is refused for the same faults: malformed JSON,
// trailing text, invalid UTF-8, an out-of-range number.
class ListingPageReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // The page, or none when the body is valid JSON but no listing page.
    std::optional<FolderEnumerationMonitor::Page> page() const {
        if (!topIsObject_ || !itemsIsArray_ || cursor_ == Cursor::invalid) {
            return std::nullopt;
        }
        return FolderEnumerationMonitor::Page{itemCount_, cursor_ == Cursor::more};
    }

    bool null() override { return scalar(Cursor::absent); }
    bool boolean(bool) override { return scalar(Cursor::invalid); }
    bool number_integer(number_integer_t) override { return scalar(Cursor::invalid); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Cursor::invalid); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Cursor::invalid); }
    bool string(string_t& text) override { return scalar(text.empty() ? Cursor::absent : Cursor::more); }
    bool binary(binary_t&) override { return scalar(Cursor::invalid); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            topIsObject_ = true;
        }
        return open(/*isArray=*/false);
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(/*isArray=*/true); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ == 1) {
            member_ = name == "items" ? Member::items : name == "cursor" ? Member::cursor : Member::other;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Member { other, items, cursor };
    enum class Cursor { absent, more, invalid };

    // A value begins: an element of the items array counts; a value of "items" or "cursor" decides it.
    void valueBegins(bool isArray, Cursor asCursor) {
        if (depth_ == 2 && inItems_) {
            ++itemCount_;
        } else if (depth_ == 1 && member_ == Member::items) {
            itemsIsArray_ = isArray;
            itemCount_ = 0;
        } else if (depth_ == 1 && member_ == Member::cursor) {
            cursor_ = asCursor;
        }
    }
    bool scalar(Cursor asCursor) {
        valueBegins(/*isArray=*/false, asCursor);
        return true;
    }
    bool open(bool isArray) {
        valueBegins(isArray, Cursor::invalid);
        if (depth_ == 1) {
            inItems_ = member_ == Member::items && isArray;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) {
            inItems_ = false;
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool topIsObject_ = false;
    Member member_ = Member::other;
    bool inItems_ = false;
    bool itemsIsArray_ = false;
    std::size_t itemCount_ = 0;
    Cursor cursor_ = Cursor::absent;
};

// A quick pass over the usual page: reads a body only when it is sure of it, and leaves the rest to
// ListingPageReader. Sure means a valid document that it read whole: an object, strings with the simple
// escapes only (no \u, so a name it compares is the name as written), valid UTF-8 (the parser's ranges),
// integers of up to 18 digits, nesting up to kDepthLimit. Anything else, malformed bodies included, is left
// to the parser, so that what is refused is refused by the parser itself.
class QuickListingPageScanner {
  public:
    explicit QuickListingPageScanner(std::string_view text)
        : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()) {}

    // The page (or none when the document is no listing page); unsure when it leaves the body to the parser.
    struct Outcome {
        bool sure = false;
        std::optional<FolderEnumerationMonitor::Page> page;
    };

    Outcome scan() {
        skipSpace();
        if (at_ == end_ || *at_ != '{' || !object(/*top=*/true, 0)) {
            return {};
        }
        skipSpace();
        if (at_ != end_) {
            return {};
        }
        Outcome outcome{true, std::nullopt};
        if (items_.kind == Kind::array && cursor_ != Cursor::invalid) {
            outcome.page = FolderEnumerationMonitor::Page{items_.elements, cursor_ == Cursor::more};
        }
        return outcome;
    }

  private:
    static constexpr std::size_t kDepthLimit = 64;
    enum class Kind { invalid, object, array, text, emptyText, null, other };
    enum class Cursor { absent, more, invalid };
    struct Value {
        Kind kind = Kind::invalid;
        std::size_t elements = 0;  // of an array
    };

    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
            ++at_;
        }
    }

    bool consume(char c) {
        skipSpace();
        if (at_ == end_ || *at_ != static_cast<unsigned char>(c)) {
            return false;
        }
        ++at_;
        return true;
    }

    Value value(std::size_t depth) {
        skipSpace();
        if (at_ == end_) {
            return {};
        }
        switch (*at_) {
            case '{':
                return {object(/*top=*/false, depth) ? Kind::object : Kind::invalid};
            case '[':
                return array(depth);
            case '"': {
                const auto start = at_;
                if (!text()) {
                    return {};
                }
                return {at_ - start == 2 ? Kind::emptyText : Kind::text};
            }
            case 't':
                return literal("true") ? Value{Kind::other} : Value{};
            case 'f':
                return literal("false") ? Value{Kind::other} : Value{};
            case 'n':
                return literal("null") ? Value{Kind::null} : Value{};
            default:
                return integer() ? Value{Kind::other} : Value{};
        }
    }

    // At '{'. The top-level object keeps the values of "items" and "cursor", the last of each name.
    bool object(bool top, std::size_t depth) {
        if (depth >= kDepthLimit) {
            return false;
        }
        ++at_;
        skipSpace();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return true;
        }
        do {
            skipSpace();
            if (at_ == end_ || *at_ != '"') {
                return false;
            }
            const auto nameStart = at_ + 1;
            if (!text()) {
                return false;
            }
            const std::string_view name(reinterpret_cast<const char*>(nameStart),
                                        static_cast<std::size_t>(at_ - 1 - nameStart));
            if (!consume(':')) {
                return false;
            }
            const auto member = value(depth + 1);
            if (member.kind == Kind::invalid) {
                return false;
            }
            if (top && name == "items") {
                items_ = member;
            } else if (top && name == "cursor") {
                cursor_ = member.kind == Kind::null || member.kind == Kind::emptyText ? Cursor::absent
                          : member.kind == Kind::text                                 ? Cursor::more
                                                                                      : Cursor::invalid;
            }
        } while (consume(','));
        return consume('}');
    }

    // At '['.
    Value array(std::size_t depth) {
        if (depth >= kDepthLimit) {
            return {};
        }
        ++at_;
        skipSpace();
        Value result{Kind::array, 0};
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            return result;
        }
        do {
            if (value(depth + 1).kind == Kind::invalid) {
                return {};
            }
            ++result.elements;
        } while (consume(','));
        return consume(']') ? result : Value{};
    }

    // At '"': a string, up to and past its closing quote.
    bool text() {
        ++at_;
        while (at_ != end_) {
            const unsigned char c = *at_;
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (end_ - at_ < 2) {
                    return false;
                }
                switch (at_[1]) {
                    case '"':
                    case '\\':
                    case '/':
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                        at_ += 2;
                        continue;
                    default:
                        return false;  // \u and anything else: the parser's
                }
            }
            if (c < 0x80) {
                ++at_;
            } else if (!utf8Sequence()) {
                return false;
            }
        }
        return false;
    }

    // One multi-byte UTF-8 sequence, in the ranges of RFC 3629.
    bool utf8Sequence() {
        const unsigned char lead = *at_;
        const auto in = [this](std::size_t offset, unsigned char low, unsigned char high) {
            return end_ - at_ > static_cast<std::ptrdiff_t>(offset) && at_[offset] >= low &&
                   at_[offset] <= high;
        };
        std::size_t length = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = in(1, 0x80, 0xBF) ? 2 : 0;
        } else if (lead == 0xE0) {
            length = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xED) {
            length = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
        } else if (lead == 0xF0) {
            length = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        } else if (lead == 0xF4) {
            length = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        }
        at_ += length;
        return length > 0;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::memcmp(at_, word.data(), word.size()) != 0) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // An integer of up to 18 digits: -?(0|[1-9][0-9]*). A fraction or an exponent after it is no member
    // separator or closing bracket, so its container leaves the body to the parser.
    bool integer() {
        if (at_ != end_ && *at_ == '-') {
            ++at_;
        }
        const auto digits = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
            ++at_;
        }
        const auto count = at_ - digits;
        return count > 0 && count <= 18 && (*digits != '0' || count == 1);
    }

    const unsigned char* at_;
    const unsigned char* const end_;
    Value items_;
    Cursor cursor_ = Cursor::absent;
};

}  // namespace

std::optional<FolderEnumerationMonitor::Page> FolderEnumerationMonitor::Page::fromResponseData(
    std::string_view responseData) {
    // The body comes from the console: read without exceptions, anything else is simply no page. Only the
    // count and the cursor are kept, so the items are never built.
    if (const auto quick = QuickListingPageScanner(responseData).scan(); quick.sure) {
        return quick.page;
    }
    ListingPageReader reader;
    if (!nlohmann::json::sax_parse(responseData, &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false)) {
        return std::nullopt;
    }
    return reader.page();
}

// The state behind the monitor, shared with its timers so that a timer firing after the monitor is gone
// finds nothing to do.
class FolderEnumerationMonitor::Core : public std::enable_shared_from_this<Core> {
  public:
    Core(runtime::Duration showAfter, runtime::Duration idleTimeout, runtime::TimerService& timers)
        : showAfter_(showAfter), idleTimeout_(idleTimeout), timers_(timers) {}

    void setCallback(LoadingCallback callback) {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    // A page (finished: the folder's last page) or a failure (finished false) of one folder listing.
    void listingStep(const std::string& consoleId, const std::string& fileId, bool finished) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            auto episode = episodes_.find(consoleId);
            if (finished) {
                if (episode == episodes_.end()) {
                    return;  // a listing that never was unfinished: nothing to watch
                }
                episode->second.unfinished.erase(fileId);
                if (episode->second.unfinished.empty()) {
                    endLocked(episode);
                } else {
                    restartIdleLocked(consoleId, episode->second);
                }
            } else {
                if (episode == episodes_.end()) {
                    episode = episodes_.emplace(consoleId, Episode{}).first;
                    episode->second.showTimer = scheduleLocked(consoleId, TimerKind::show, showAfter_);
                }
                episode->second.unfinished.insert(fileId);
                restartIdleLocked(consoleId, episode->second);
            }
        }
        deliverPending();
    }

    void connectionLost(const std::string& consoleId) {
        {
            std::lock_guard lock(mutex_);
            const auto episode = episodes_.find(consoleId);
            if (closed_ || episode == episodes_.end()) {
                return;
            }
            endLocked(episode);
        }
        deliverPending();
    }

    // The monitor is going: no timer fires any more and nothing new is reported.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& [consoleId, episode] : episodes_) {
            cancelTimersLocked(episode);
        }
        episodes_.clear();
        pending_.clear();
    }

  private:
    enum class TimerKind { show, idle };

    struct Episode {
        std::set<std::string> unfinished;  // folders whose listing has not had its last page
        bool reported = false;             // reported loading
        std::optional<runtime::TimerService::TimerId> showTimer;
        std::optional<runtime::TimerService::TimerId> idleTimer;
    };
    using Episodes = std::map<std::string, Episode>;

    runtime::TimerService::TimerId scheduleLocked(const std::string& consoleId, TimerKind kind,
                                                  runtime::Duration delay) {
        // The timer reports its own id, which a firing compares with the episode's: a timer replaced or
        // cancelled while it was already firing is thereby ignored. schedule() never runs the callback
        // itself, and the firing takes the lock held here, so it sees the id stored.
        auto id = std::make_shared<runtime::TimerService::TimerId>(0);
        const std::weak_ptr<Core> weakCore = weak_from_this();
        *id = timers_.scheduleAfter(delay, [weakCore, consoleId, kind, id] {
            if (const auto core = weakCore.lock()) {
                core->timerFired(consoleId, kind, id);
            }
        });
        return *id;
    }

    void restartIdleLocked(const std::string& consoleId, Episode& episode) {
        if (episode.idleTimer) {
            timers_.cancel(*episode.idleTimer);
        }
        episode.idleTimer = scheduleLocked(consoleId, TimerKind::idle, idleTimeout_);
    }

    void cancelTimersLocked(const Episode& episode) {
        if (episode.showTimer) {
            timers_.cancel(*episode.showTimer);
        }
        if (episode.idleTimer) {
            timers_.cancel(*episode.idleTimer);
        }
    }

    void endLocked(Episodes::iterator episode) {
        cancelTimersLocked(episode->second);
        if (episode->second.reported) {
            pending_.emplace_back(episode->first, false);
        }
        episodes_.erase(episode);
    }

    void timerFired(const std::string& consoleId, TimerKind kind,
                    const std::shared_ptr<runtime::TimerService::TimerId>& timerId) {
        {
            std::lock_guard lock(mutex_);
            const auto id = *timerId;  // written under this lock by scheduleLocked
            const auto episode = episodes_.find(consoleId);
            if (closed_ || episode == episodes_.end()) {
                return;
            }
            auto& state = episode->second;
            if (kind == TimerKind::show && state.showTimer == id) {
                state.showTimer.reset();
                state.reported = true;
                pending_.emplace_back(consoleId, true);
            } else if (kind == TimerKind::idle && state.idleTimer == id) {
                state.idleTimer.reset();
                endLocked(episode);
            } else {
                return;
            }
        }
        deliverPending();
    }

    // Delivers the reports decided so far, in order, one at a time and outside the lock. A thread that finds
    // another delivering leaves its reports to that one.
    void deliverPending() {
        std::unique_lock lock(mutex_);
        if (delivering_) {
            return;
        }
        delivering_ = true;
        struct DeliveringFlag {
            std::unique_lock<std::mutex>& lock;
            bool& flag;
            ~DeliveringFlag() {
                if (!lock.owns_lock()) {
                    lock.lock();
                }
                flag = false;
            }
        } const deliveringFlag{lock, delivering_};
        while (!pending_.empty()) {
            auto [consoleId, loading] = std::move(pending_.front());
            pending_.pop_front();
            const LoadingCallback callback = callback_;
            lock.unlock();
            if (callback) {
                callback(consoleId, loading);
            }
            lock.lock();
        }
    }

    const runtime::Duration showAfter_;
    const runtime::Duration idleTimeout_;
    runtime::TimerService& timers_;

    std::mutex mutex_;
    Episodes episodes_;
    std::deque<std::pair<std::string, bool>> pending_;
    bool delivering_ = false;
    bool closed_ = false;
    LoadingCallback callback_;
};

FolderEnumerationMonitor::FolderEnumerationMonitor(runtime::Duration showAfter, runtime::Duration idleTimeout,
                                                   runtime::TimerService& timers)
    : showAfter_(showAfter),
      idleTimeout_(idleTimeout),
      core_(std::make_shared<Core>(showAfter, idleTimeout, timers)) {}

FolderEnumerationMonitor::~FolderEnumerationMonitor() {
    core_->close();
}

void FolderEnumerationMonitor::setOnFolderLoadingChange(LoadingCallback callback) {
    core_->setCallback(std::move(callback));
}

void FolderEnumerationMonitor::pageReceived(const std::string& consoleId, const std::string& fileId,
                                            const Page& page) {
    core_->listingStep(consoleId, fileId, !page.hasMore);
}

void FolderEnumerationMonitor::pageFailed(const std::string& consoleId, const std::string& fileId) {
    core_->listingStep(consoleId, fileId, false);
}

void FolderEnumerationMonitor::connectionLost(const std::optional<std::string>& consoleId) {
    if (consoleId) {
        core_->connectionLost(*consoleId);
    }
}

}  // namespace quarn::common
