#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/service/status_types.hpp"

namespace quarn::common {

// The state of a database as one connection sees it: `dataVersion` (SQLite's "PRAGMA data_version") moves
// when another connection, in this process or another, commits; `ownChanges` (the connection's total
// changes) moves when this connection writes. Two equal states mean nothing was written in between.
struct SqliteDataState {
    std::int64_t dataVersion = 0;
    std::int64_t ownChanges = 0;

    bool operator==(const SqliteDataState&) const = default;
};

// One failure row of the sync log as the current-failures query read it, before the unreachable domains
// are applied to its kind.
struct CachedFailureRow {
    std::int64_t startedAt = 0;  // microseconds since 1970, as stored
    SyncFailure failure;         // kind as stored
    std::optional<std::string> errorCode;
};

// What the current-failures query read for one window (startedAfter, now] of one database state.
struct CachedFailures {
    std::vector<SyncFailure> notices;    // the time-mismatch notices, first in the answer
    std::vector<CachedFailureRow> rows;  // newest first, as many as the limit left after the notices
    std::int64_t startedAfter = 0;
    std::int64_t now = 0;
    // The earliest start after `now` of a row that could be a current failure (failed, not dismissed, of a
    // listed domain), or none: the first row that a later `now` would bring into the window.
    std::optional<std::int64_t> nextStart;
};

// The answers of the sync log's reading queries, kept while the database does not change, so that a poll
// that asks the same every second while nothing syncs reads nothing but the database's state.
//
// Rules (the manager that owns it calls it under its lock; it is not thread-safe on its own):
//  - observe() is called with the connection's state before every lookup, and forgets every answer when
//    the state differs from the one they were read in; clear() forgets them when the connection is
//    replaced (another connection's numbers mean nothing here).
//  - A count has no time condition but its own bound `completedAfter`, which is part of its key: it holds
//    while the state holds.
//  - The current failures depend on the time only through their window (startedAfter, now]: the rows read
//    for (S1, N1] answer a later window (S2, N2] with S2 >= S1 and N2 >= N1 as long as no row starts in
//    (N1, N2], that is while N2 is before `nextStart`. The answer is then the rows read that started after
//    S2 (a row leaving the window at its old end drops out; the limit cut only older rows). A window that
//    moved back (the clock set back) is read anew.
//  - At most kMaxAnswers answers of each kind are kept: one more forgets the others of its kind.
class SyncLogAnswerCache {
  public:
    static constexpr std::size_t kMaxAnswers = 16;

    struct CountKey {
        std::vector<std::string> statusFilter;
        std::optional<std::string> domainId;
        std::optional<std::int64_t> completedAfter;
        auto operator<=>(const CountKey&) const = default;
    };
    struct FailuresKey {
        std::set<std::string> domainIds;
        std::size_t wanted = 0;  // the limit, SIZE_MAX for none
        auto operator<=>(const FailuresKey&) const = default;
    };

    void observe(SqliteDataState state);
    void clear();

    std::optional<int> count(const CountKey& key) const;
    void storeCount(CountKey key, int rows);

    // The rows read for a window that answer (startedAfter, now], or null.
    const CachedFailures* failures(const FailuresKey& key, std::int64_t startedAfter, std::int64_t now) const;
    const CachedFailures& storeFailures(FailuresKey key, CachedFailures answer);

  private:
    std::optional<SqliteDataState> state_;
    std::map<CountKey, int> counts_;
    std::map<FailuresKey, CachedFailures> failures_;
};

}  // namespace quarn::common
