#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/service/status_types.hpp"
#include "common/sync/sync_failure_kind.hpp"
#include "common/sync/sync_log_answer_cache.hpp"
#include "platform/foundation/folders.hpp"
#include "runtime/asio.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::runtime {
class Pool;
}

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

class SqliteDatabase;

// What one sync-log row is about. Stored as its number: never renumber a case.
enum class SyncOperation : std::uint8_t {
    upload = 0,
    download = 1,
    deletion = 2,
    move = 3,
    creation = 4,
    enumeration = 5,
};

// The status texts of sync-log rows, as countAsync() filters them.
struct SyncLogStatus {
    static constexpr std::string_view inProgress = "inProgress";
    static constexpr std::string_view completed = "completed";
    static constexpr std::string_view failed = "failed";
    static constexpr std::string_view cancelled = "cancelled";
};

// A row that the extension begins.
struct NewSyncLogEntry {
    std::string domainId;
    std::string consoleId;  // may be empty
    SyncOperation operation = SyncOperation::upload;
    std::optional<std::string> itemIdentifier;  // the File Provider item identifier, once there is one
    std::string name;                           // the item's name or path, as the user knows it
};

// Where the item of one failure is: the answer of revealTargetAsync().
struct SyncRevealTarget {
    std::string domainId;
    std::optional<std::string> itemIdentifier;
    std::optional<std::string> errorCode;  // the File Provider error's name, such as "insufficientQuota"

    bool operator==(const SyncRevealTarget&) const = default;
};

// The sync log: what the extension is syncing, what it synced and what failed, shared by the extension
// (which writes it) and the application (which counts, lists and cleans it), plus the per-domain
// time-mismatch warnings. One SQLite database in WAL mode, "synclog.sqlite" in the folder of the app group
// shared with the extension (settings.extensionAppGroup), so that either program reads while the other
// writes; a busy timeout makes concurrent writers wait for each other.
//
// Schema (times are microseconds since 1970-01-01 UTC from the environment's wall clock; ids are UUIDs in
// lower-case standard text form):
//
//   sync_entries            one row per operation on one item
//     id TEXT PRIMARY KEY, domain_id TEXT, console_id TEXT, operation INTEGER (SyncOperation),
//     item_identifier TEXT NULL, name TEXT, status TEXT (SyncLogStatus), started_at INTEGER,
//     finished_at INTEGER NULL (set when the row leaves inProgress), failure_kind INTEGER NULL
//     (SyncFailureKind), error_code TEXT NULL, message TEXT, dismissed INTEGER (0/1)
//   time_mismatch_warnings  at most one row per domain
//     domain_id TEXT PRIMARY KEY, id TEXT UNIQUE, added_at INTEGER, dismissed INTEGER (0/1)
//
// Rows move from inProgress to completed, failed or cancelled. The application cancels the rows that an
// exited extension left in progress, and rows in progress for too long; the extension may still finish a
// cancelled row, but a completed or failed row stays as it is.
//
// The current failures (currentFailures) are, in this order:
//   1. a notice of kind timeMismatch for each listed domain with a warning that was not dismissed, oldest
//      warning first, the warning's id as its id;
//   2. the failed rows of the listed domains, not dismissed, started after `startedAfter` and not after
//      `now`, newest first, leaving out a failure whose item (same domain and item identifier) has a later
//      row that completed or failed: only an item's last outcome counts. In a domain named as unreachable, a
//      failure without an error code or with "serverUnreachable" is listed as a waitingForConsole notice,
//      since it waits for the console to come back.
// `path` is the row's name and `message` its message; `limit` cuts the whole list.
//
// Every member is safe from any thread and never throws: a database that cannot be opened or read answers
// empty, zero or false, and the problem is logged (once until it changes or goes away). The connection is
// opened on first use and again on a later call after opening failed. The files are 0600 (see
// SqliteDatabase).
//
// A file whose content is not a database (SQLite's "file is not a database", or first bytes that are not a
// database's while a write-ahead log left beside it would hide them) is repaired by whichever program
// finds it first: under an flock on "synclog.sqlite.repair-lock", if the name still holds no database, the
// file and its side files are kept aside as synclog.sqlite.corrupt (.corrupt.2, ... the oldest copy giving
// way once enough are kept; see keepDatabaseAside), an error line says so, and an empty database starts; the
// call that found it then goes on on the new one. The other program, finding the name holds another file than
// the one it opened, opens the new one before its next query, so no row is written where nobody reads it.
//
// The reading members answer from what they read before while the database has not changed since (no
// commit by another connection, no write by this one) and the time window has not moved past a row
// (SyncLogAnswerCache): a poll that asks the same every second reads the database's state and nothing else.
//
// The synchronous members run their query on the calling thread (a few milliseconds; up to the busy timeout
// while another process writes); the …Async members and dismissFailure run it on the pool and resume on the
// caller's executor. The manager must outlive their calls.
class SyncLogManager {
  public:
    static constexpr std::string_view kFileName = "synclog.sqlite";
    static constexpr std::chrono::milliseconds kBusyTimeout{2000};
    // Beside the database: the file whose flock serialises the repair of a damaged database.
    static constexpr std::string_view kRepairLockSuffix = ".repair-lock";

    explicit SyncLogManager(const platform::Environment& environment);
    ~SyncLogManager();
    SyncLogManager(const SyncLogManager&) = delete;
    SyncLogManager& operator=(const SyncLogManager&) = delete;

    // The database file of the environment's extension app group.
    static std::filesystem::path databasePath(const platform::Environment& environment);

    // Time-mismatch warnings: a set of domain ids. Adding one twice keeps one (with its first id); removing
    // one that is missing does nothing.
    void addTimeMismatchWarning(const std::string& domainId);
    void removeTimeMismatchWarning(const std::string& domainId);
    bool hasTimeMismatchWarning(const std::string& domainId) const;
    std::set<std::string> timeMismatchWarnings() const;

    // Marks the domain's rows still in progress that started before `startedBefore` as cancelled; returns
    // how many.
    int cancelOrphanedInProgress(const std::string& domainId, runtime::WallTime startedBefore);
    // Marks rows in progress that started more than `olderThan` before now as cancelled; returns how many.
    int cancelStaleInProgress(std::chrono::duration<double> olderThan);

    // The writing side (the extension). beginEntry returns the new row's id (none when it could not be
    // written); completeEntry and failEntry return whether they changed a row in progress or cancelled.
    std::optional<std::string> beginEntry(const NewSyncLogEntry& entry);
    bool completeEntry(const std::string& id);
    bool failEntry(const std::string& id, SyncFailureKind kind, const std::optional<std::string>& errorCode,
                   const std::string& message);

    // The reading side, on the calling thread.
    // Rows whose status is one of `statusFilter` (every status when it is empty), of `domainId` when given,
    // finished after `completedAfter` when given.
    int count(const std::vector<std::string>& statusFilter, const std::optional<std::string>& domainId,
              const std::optional<runtime::WallTime>& completedAfter) const;
    std::vector<SyncFailure> currentFailures(runtime::WallTime startedAfter,
                                             const std::set<std::string>& domainIds,
                                             const std::set<std::string>& unreachableDomainIds,
                                             std::optional<int> limit, runtime::WallTime now) const;
    // The failure row or time-mismatch warning with this id (any letter case), or none.
    std::optional<SyncRevealTarget> revealTarget(const std::string& id) const;
    // Takes the failure row or warning with this id out of the current failures; the warning itself stays
    // in the set. Returns whether anything was dismissed.
    bool dismiss(const std::string& id);

    // The reading side off the calling thread.
    asio::awaitable<int> countAsync(std::vector<std::string> statusFilter,
                                    std::optional<std::string> domainId,
                                    std::optional<runtime::WallTime> completedAfter) const;
    asio::awaitable<std::vector<SyncFailure>> currentFailuresAsync(runtime::WallTime startedAfter,
                                                                   std::set<std::string> domainIds,
                                                                   std::set<std::string> unreachableDomainIds,
                                                                   std::optional<int> limit,
                                                                   runtime::WallTime now) const;
    asio::awaitable<std::optional<SyncRevealTarget>> revealTargetAsync(std::string id) const;
    asio::awaitable<void> dismissFailure(std::string id);
    // cancelStaleInProgress() on the pool: it may wait up to the busy timeout while the extension writes.
    asio::awaitable<int> cancelStaleInProgressAsync(std::chrono::duration<double> olderThan);

  private:
    // Runs `work` on the open connection under the lock; the fallback when the database fails. Work that
    // finds the file is no database runs again once reopenDamaged() has given a new one.
    template <class T, class Work>
    T withDatabase(std::string_view what, T fallback, Work&& work) const;
    // The connection, opened anew when there is none or when its file is no longer the one the path names.
    SqliteDatabase& connection() const;
    // Under the repair lock: a connection to the file, after keeping it aside when it is still no database.
    std::unique_ptr<SqliteDatabase> reopenDamaged() const;
    void reportFailure(std::string_view what, const std::string& problem) const;

    runtime::Pool& pool_;
    const runtime::WallClock& clock_;
    const platform::Folders folders_;
    const std::string group_;

    mutable std::mutex mutex_;
    mutable std::unique_ptr<SqliteDatabase> database_;
    mutable std::string lastProblem_;
    // The reading queries' answers while the database stays as it was (see SyncLogAnswerCache).
    mutable SyncLogAnswerCache answers_;
};

}  // namespace quarn::common
