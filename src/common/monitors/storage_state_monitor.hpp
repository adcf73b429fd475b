#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "common/ipc/sdk_http_response.hpp"

namespace quarn::common {

// What one storage answer of a console says about its storage pools.
class StorageCheckResult {
  public:
    struct Present {
        bool operator==(const Present&) const = default;
    };
    struct Missing {
        bool operator==(const Missing&) const = default;
    };
    struct Inconclusive {
        std::string reason;
        bool operator==(const Inconclusive&) const = default;
    };

    static StorageCheckResult present() { return StorageCheckResult(Present{}); }
    static StorageCheckResult missing() { return StorageCheckResult(Missing{}); }
    static StorageCheckResult inconclusive(std::string reason) {
        return StorageCheckResult(Inconclusive{std::move(reason)});
    }

    bool isPresent() const { return std::holds_alternative<Present>(value_); }
    bool isMissing() const { return std::holds_alternative<Missing>(value_); }
    // The reason of an inconclusive result; none for the others.
    std::optional<std::string> inconclusiveReason() const;

    bool operator==(const StorageCheckResult&) const = default;

  private:
    using Value = std::variant<Present, Missing, Inconclusive>;
    explicit StorageCheckResult(Value value) : value_(std::move(value)) {}

    Value value_;
};

// Remembers, per console, whether its storage was last seen missing, and classifies the console's answer to
// GET /v1/storage ({"pools": [{"number", "status"}, ...]}):
//   present       a 2xx answer that lists at least one pool and no pool whose status is "missing"
//   missing       a 2xx answer that lists no pool, or a pool whose status is "missing"
//   inconclusive  no answer ("no response"), another status ("HTTP <status>"), or a 2xx body that is not such
//                 an object ("malformed body": not JSON, no "pools" array, a pool that is not an object or
//                 whose "status" is not a text)
// observe() records a result: present forgets the console, missing remembers it, inconclusive changes
// nothing. Thread-safe.
class StorageStateMonitor {
  public:
    static StorageCheckResult classify(const std::optional<SDKHTTPResponse>& response);

    // Whether the console's storage was last seen missing.
    bool isMissing(const std::string& consoleId) const;
    // Whether a console other than this one is seen missing.
    bool isMissingElsewhere(const std::string& consoleId) const;
    // Records the result; true only when the console has just turned missing (it was not seen missing).
    bool observe(const std::string& consoleId, const StorageCheckResult& result);
    // Drops what is known of the console; true when it was the last console seen missing.
    bool forget(const std::string& consoleId);

  private:
    mutable std::mutex mutex_;
    std::set<std::string> missing_;
};

// A storage answer's body made fit for one log line: bytes that are not UTF-8 become U+FFFD; control
// characters (C0, DEL, C1, U+2028 and U+2029) are escaped ("\n", "\r", "\t", else "\u00XX"), so a body
// cannot start a log line of its own; the value of every JSON member whose key names a credential (it
// contains, in any case, "token", "password", "passwd", "secret", "credential", "auth", "cookie", "session"
// or "key") is replaced by "***", also in a body that is cut short or is not JSON; and the text is cut to at
// most `limit` characters (never inside an escape), followed by "…" when anything was cut.
std::string redactStorageBodyForLog(std::string_view body, std::size_t limit);

}  // namespace quarn::common
