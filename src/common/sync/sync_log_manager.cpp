/*
 * Runs the sync log's SQL on one lazily opened SQLite connection. Each synchronous member hands a
 * lambda to withDatabase(), which takes the mutex, obtains the connection, repairs a file that is
 * no database and turns exceptions into the member's fallback. count() and currentFailures() first
 * show the connection's state to answers_ and query only when no kept answer fits. The connection
 * and the kept answers are replaced together. The asynchronous members hop to the pool, call their
 * synchronous counterpart there and hop back to the caller's executor.
 */
#include "common/sync/sync_log_manager.hpp"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/sqlite_database.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/foundation/private_file.hpp"
#include "platform/foundation/random_uuid.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"

namespace quarn::common {

namespace {

// Runs at every opening, so each statement must be harmless on an existing file. IF NOT EXISTS
// leaves an existing table as it is: a column added here would not reach databases already on
// disk. The first index serves the failure queries by status, domain and start; the second serves
// the search for a later row of the same item.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_entries (
    id TEXT PRIMARY KEY NOT NULL,
    domain_id TEXT NOT NULL,
    console_id TEXT NOT NULL DEFAULT '',
    operation INTEGER NOT NULL,
    item_identifier TEXT,
    name TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    failure_kind INTEGER,
    error_code TEXT,
    message TEXT NOT NULL DEFAULT '',
    dismissed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sync_entries_by_status ON sync_entries (status, domain_id, started_at);
CREATE INDEX IF NOT EXISTS sync_entries_by_item ON sync_entries (domain_id, item_identifier);
CREATE TABLE IF NOT EXISTS time_mismatch_warnings (
    domain_id TEXT PRIMARY KEY NOT NULL,
    id TEXT NOT NULL UNIQUE,
    added_at INTEGER NOT NULL,
    dismissed INTEGER NOT NULL DEFAULT 0
);
)sql";

// The domains arrive as one JSON array that json_each unfolds, so the statement text is the same
// for any number of them. Ordering by domain_id after added_at keeps the list stable when two
// warnings carry the same time.
constexpr std::string_view kCurrentWarnings = R"sql(
SELECT id, domain_id FROM time_mismatch_warnings
WHERE dismissed = 0 AND domain_id IN (SELECT value FROM json_each(?1))
ORDER BY added_at, domain_id
)sql";

// A failure is current while no later row of the same item has completed or failed.
constexpr std::string_view kCurrentFailures = R"sql(
SELECT f.id, f.domain_id, f.console_id, f.name, f.message, f.failure_kind, f.error_code, f.started_at
FROM sync_entries AS f
WHERE f.status = 'failed' AND f.dismissed = 0
  AND f.domain_id IN (SELECT value FROM json_each(?1))
  AND f.started_at > ?2 AND f.started_at <= ?3
  AND NOT EXISTS (
      SELECT 1 FROM sync_entries AS later
      WHERE later.domain_id = f.domain_id
        AND later.item_identifier = f.item_identifier
        AND later.status IN ('completed', 'failed')
        AND (later.started_at > f.started_at OR (later.started_at = f.started_at AND later.rowid > f.rowid)))
ORDER BY f.started_at DESC, f.rowid DESC
LIMIT ?4
)sql";

// The earliest start after ?2 of a row that could be a current failure: the next row a later window takes
// in. A failure superseded by a later outcome counts too, which only makes the bound earlier.
constexpr std::string_view kNextFailureStart = R"sql(
SELECT MIN(started_at) FROM sync_entries
WHERE status = 'failed' AND dismissed = 0
  AND domain_id IN (SELECT value FROM json_each(?1))
  AND started_at > ?2
)sql";

// The warnings table stores no text, so every time-mismatch notice gets this message when it is
// read.
constexpr std::string_view kTimeMismatchMessage =
    "This computer's date and time do not match the console's. Syncing resumes once they do.";

// Stored times and query bounds both go through here, so they share unit and rounding. floor
// rounds towards the past even before 1970: -1.5 microseconds becomes -2, where a plain cast would
// give -1.
std::int64_t microseconds(runtime::WallTime time) {
    return std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
}

// Ids are compared as text in SQL, so an id from a caller is brought to the stored lower case
// first. The lambda takes unsigned char because std::tolower is undefined for negative char
// values.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A missing number or one outside 0 to 11 reads as `other`, so a stored 12 cannot become an enum
// value without a case. The check relies on `other` having the highest number and on there being
// no gaps below it.
SyncFailureKind failureKindOf(std::optional<std::int64_t> stored) {
    if (!stored || *stored < 0 || *stored > static_cast<std::int64_t>(SyncFailureKind::other)) {
        return SyncFailureKind::other;
    }
    return static_cast<SyncFailureKind>(*stored);
}

// Turns {"a", "b"} into ["a","b"] for json_each. dump() throws on text that is not UTF-8, so it
// has to be called inside withDatabase's work, where that ends in the fallback.
std::string jsonArray(const std::set<std::string>& texts) {
    return nlohmann::json(texts).dump();
}

SqliteDataState dataStateOf(SqliteDatabase& db) {
    return SqliteDataState{.dataVersion = db.dataVersion(), .ownChanges = db.totalChanges()};
}

// What the current-failures queries read for the window (startedAfter, now], `wanted` entries at most.
CachedFailures readCurrentFailures(SqliteDatabase& db, const std::string& domains, std::int64_t startedAfter,
                                   std::int64_t now, std::size_t wanted, bool limited) {
    CachedFailures read{.notices = {}, .rows = {}, .startedAfter = startedAfter, .now = now, .nextStart = {}};
    auto warnings = db.prepare(kCurrentWarnings);
    warnings.bind(1, domains);
    // Notices use up the limit first: with `wanted` 3 and two warnings, one place is left for a
    // failure row. The window does not apply to warnings, so an old one is still listed. The size
    // is tested before step(), so no row is fetched that would not be kept.
    while (read.notices.size() < wanted && warnings.step()) {
        read.notices.push_back(SyncFailure{.id = warnings.text(0),
                                           .domainId = warnings.text(1),
                                           .consoleId = {},
                                           .path = {},
                                           .message = std::string(kTimeMismatchMessage),
                                           .kind = SyncFailureKind::timeMismatch});
    }
    auto rows = db.prepare(kCurrentFailures);
    // SQLite takes a LIMIT of -1 as no limit. The bound is the whole `wanted`, not what the
    // notices left over; the loop below stops at the remainder.
    rows.bind(1, domains)
        .bind(2, startedAfter)
        .bind(3, now)
        .bind(4, limited ? static_cast<std::int64_t>(wanted) : std::int64_t{-1});
    while (read.notices.size() + read.rows.size() < wanted && rows.step()) {
        read.rows.push_back(
            CachedFailureRow{.startedAt = rows.integer(7),
                             .failure = SyncFailure{.id = rows.text(0),
                                                    .domainId = rows.text(1),
                                                    .consoleId = rows.text(2),
                                                    .path = rows.text(3),
                                                    .message = rows.text(4),
                                                    .kind = failureKindOf(rows.optionalInteger(5))},
                             .errorCode = rows.optionalText(6)});
    }
    // MIN over no rows still yields one row, holding null, so the result of step() needs no check
    // and nextStart stays empty. The bound is `now` because rows up to `now` were covered by the
    // query above.
    auto next = db.prepare(kNextFailureStart);
    next.bind(1, domains).bind(2, now);
    next.step();
    read.nextStart = next.optionalInteger(0);
    return read;
}

// The answer for a window starting after `startedAfter` from what was read for a window no later: the rows
// that left it dropped, the unreachable domains' failures that wait for their console as notices.
std::vector<SyncFailure> currentFailuresFrom(const CachedFailures& read, std::int64_t startedAfter,
                                             const std::set<std::string>& unreachableDomainIds) {
    // Notices are copied whole whatever `startedAfter` is, since they carry no start time.
    std::vector<SyncFailure> failures = read.notices;
    failures.reserve(read.notices.size() + read.rows.size());
    for (const auto& row : read.rows) {
        // The window is open at its old end: with rows at 300, 200 and 100 and `startedAfter` 200,
        // only the row at 300 stays.
        if (row.startedAt <= startedAfter) {
            break;  // newest first: every later row started earlier still
        }
        // Works on a copy because the cached row must keep its stored kind: which domains are
        // unreachable can change between two calls answered from the same rows.
        SyncFailure failure = row.failure;
        // A failure with any other error code keeps its kind even in an unreachable domain, as the
        // console's return alone would not settle it.
        if (unreachableDomainIds.contains(failure.domainId) &&
            (!row.errorCode || *row.errorCode == "serverUnreachable")) {
            failure.kind = SyncFailureKind::waitingForConsole;
        }
        failures.push_back(std::move(failure));
    }
    return failures;
}

// SQLite reads a file lazily, so these statements make a file that is no database show itself here
// at the latest, before any caller's query. The WAL mode is stored in the file, while synchronous
// holds for this connection and must be set at each opening. With WAL, NORMAL may lose the last
// commits in a power failure but does not damage the database.
std::unique_ptr<SqliteDatabase> openDatabase(const std::filesystem::path& file) {
    auto database = std::make_unique<SqliteDatabase>(file, SyncLogManager::kBusyTimeout);
    database->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    database->execute(kSchema);
    return database;
}

}  // namespace

// Opens nothing, so constructing a manager cannot fail on a bad file. The pool and the clock are
// held by reference and must outlive the manager; the folders and the group name are its own
// copies.
SyncLogManager::SyncLogManager(const platform::Environment& environment)
    : pool_(environment.pool),
      clock_(environment.wallClock),
      folders_(environment.folders),
      group_(environment.settings.extensionAppGroup) {}

// Defined here because the header only declares SqliteDatabase, and the unique_ptr needs the
// complete type to delete it.
SyncLogManager::~SyncLogManager() = default;

std::filesystem::path SyncLogManager::databasePath(const platform::Environment& environment) {
    return environment.folders.groupDir(environment.settings.extensionAppGroup) / kFileName;
}

// `work` may run twice, the second time on an empty or repaired database, so it must not use up
// what it captures. It must not call another locking member either: the mutex is not recursive and
// the call would deadlock. The fallback stands for an exception only; an empty result from `work`
// is returned as it is.
template <class T, class Work>
T SyncLogManager::withDatabase(std::string_view what, T fallback, Work&& work) const {
    std::lock_guard lock(mutex_);
    try {
        try {
            T result = work(connection());
            // A success forgets the last problem, so the same one is logged again if it comes
            // back.
            lastProblem_.clear();
            return result;
        } catch (const SqliteError& error) {
            // Other database errors, such as a timeout while another process writes, go to the
            // outer handler: the file is sound and must not be replaced.
            if (!error.isNotADatabase()) {
                throw;
            }
        }
        // The repair and the second run are outside the inner try, so a second failure ends in the
        // fallback instead of another repair. If reopening throws, database_ is left null and the
        // next call opens it again.
        database_ = reopenDamaged();
        T result = work(*database_);
        lastProblem_.clear();
        return result;
    } catch (const std::exception& error) {
        reportFailure(what, error.what());
    }
    return fallback;
}

// Called with the mutex held, since it replaces database_ and answers_. Errors from opening pass
// through to withDatabase().
SqliteDatabase& SyncLogManager::connection() const {
    if (database_ && !database_->isStillAtItsPath()) {
        // The other program kept a damaged file aside and started a new one (or the file went): rows
        // written through this connection now would reach nobody.
        database_.reset();
    }
    if (!database_) {
        // The state numbers are comparable within one connection only. A new connection could show
        // the same pair as the old one by chance, and observe() would then keep answers read from
        // another file.
        answers_.clear();
        database_ = openDatabase(folders_.ensureGroupDir(group_) / kFileName);
    }
    return *database_;
}

std::unique_ptr<SqliteDatabase> SyncLogManager::reopenDamaged() const {
    // Closes the connection first, so that this manager does not hold the file open while it is
    // moved aside.
    database_.reset();
    answers_.clear();
    const auto file = folders_.ensureGroupDir(group_) / kFileName;
    // Held until the function returns, so it also covers creating the new database: another
    // process waiting here finds a finished file when its turn comes.
    const platform::ExclusiveFileLock repairing(file.string() + std::string(kRepairLockSuffix));
    // Under the lock, what the name holds now decides: the other program may have repaired it first, and
    // the rows it wrote since must stay.
    try {
        return openDatabase(file);
    } catch (const SqliteError& error) {
        // Only proof that the content is no database leads on to setting the file aside. A busy or
        // unreadable file throws instead, and its rows stay where they are.
        if (!error.isNotADatabase()) {
            throw;
        }
    }
    const auto copy = keepDatabaseAside(file);
    QuarnLog::error(LogTag::fileProvider,
                    LogText::join("Sync log: '", file.string(), "' is not a database; kept aside as ",
                                  copy.describe(), ", starting an empty one"));
    // The name is free now, so this creates a new file and its tables.
    return openDatabase(file);
}

// Only the problem text is compared, not `what`: if counting and then dismissing fail with the
// same text, one line is logged, naming the counting. lastProblem_ has no lock of its own, so the
// caller must hold the mutex.
void SyncLogManager::reportFailure(std::string_view what, const std::string& problem) const {
    if (problem == lastProblem_) {
        return;
    }
    lastProblem_ = problem;
    QuarnLog::error(LogTag::fileProvider, LogText::join("Sync log: ", what, " failed: ", problem));
}

// OR IGNORE leaves an existing row untouched, including its dismissed flag: a warning the user
// dismissed stays hidden when the same mismatch is reported again.
void SyncLogManager::addTimeMismatchWarning(const std::string& domainId) {
    const auto now = microseconds(clock_.now());
    withDatabase("adding a time-mismatch warning", false, [&](SqliteDatabase& db) {
        db.prepare(
              "INSERT OR IGNORE INTO time_mismatch_warnings (domain_id, id, added_at) VALUES (?1, ?2, ?3)")
            .bind(1, domainId)
            .bind(2, platform::randomUUIDText())
            .bind(3, now)
            .run();
        return true;
    });
}

// Deleting the row also drops its dismissed flag, so a warning added later gets a new id and is
// listed again.
void SyncLogManager::removeTimeMismatchWarning(const std::string& domainId) {
    withDatabase("removing a time-mismatch warning", false, [&](SqliteDatabase& db) {
        db.prepare("DELETE FROM time_mismatch_warnings WHERE domain_id = ?1").bind(1, domainId).run();
        return true;
    });
}

// Dismissed warnings count too, since dismissing hides the notice and does not end the mismatch.
// False can also mean that the database could not be read.
bool SyncLogManager::hasTimeMismatchWarning(const std::string& domainId) const {
    return withDatabase("reading a time-mismatch warning", false, [&](SqliteDatabase& db) {
        return db.prepare("SELECT 1 FROM time_mismatch_warnings WHERE domain_id = ?1")
            .bind(1, domainId)
            .step();
    });
}

std::set<std::string> SyncLogManager::timeMismatchWarnings() const {
    return withDatabase("reading the time-mismatch warnings", std::set<std::string>{},
                        [](SqliteDatabase& db) {
                            std::set<std::string> domains;
                            auto rows = db.prepare("SELECT domain_id FROM time_mismatch_warnings");
                            while (rows.step()) {
                                domains.insert(rows.text(0));
                            }
                            return domains;
                        });
}

// The comparison is strict: a row that started in the same microsecond as `startedBefore` is left
// in progress. finished_at receives the time of the cancelling, not the time the work stopped.
int SyncLogManager::cancelOrphanedInProgress(const std::string& domainId, runtime::WallTime startedBefore) {
    const auto now = microseconds(clock_.now());
    return withDatabase("cancelling orphaned rows", 0, [&](SqliteDatabase& db) {
        db.prepare(
              "UPDATE sync_entries SET status = 'cancelled', finished_at = ?1 "
              "WHERE domain_id = ?2 AND status = 'inProgress' AND started_at < ?3")
            .bind(1, now)
            .bind(2, domainId)
            .bind(3, microseconds(startedBefore))
            .run();
        // changes() tells of the latest write on the connection, so it is read before any other
        // statement runs; the mutex keeps other threads from slipping one in.
        return db.changes();
    });
}

int SyncLogManager::cancelStaleInProgress(std::chrono::duration<double> olderThan) {
    // A negative or absurd age (NaN, infinity) must not overflow the conversion: zero to a hundred years.
    constexpr double kLongestAge = 100.0 * 365 * 86400;
    // NaN needs its own test because std::clamp would hand it back unchanged. A negative age
    // becomes 0 and cancels every row started before now; infinity becomes 3,153,600,000 seconds,
    // which even in nanoseconds (about 3.2e18) fits a 64-bit integer.
    const double age = std::clamp(std::isnan(olderThan.count()) ? 0.0 : olderThan.count(), 0.0, kLongestAge);
    // One clock reading serves both the cutoff and finished_at. With an age of 3600, a row that
    // started exactly an hour ago stays and one a microsecond older is cancelled.
    const auto now = clock_.now();
    const auto cutoff =
        now - std::chrono::duration_cast<runtime::WallTime::duration>(std::chrono::duration<double>(age));
    return withDatabase("cancelling stale rows", 0, [&](SqliteDatabase& db) {
        db.prepare(
              "UPDATE sync_entries SET status = 'cancelled', finished_at = ?1 "
              "WHERE status = 'inProgress' AND started_at < ?2")
            .bind(1, microseconds(now))
            .bind(2, microseconds(cutoff))
            .run();
        return db.changes();
    });
}

// Adds a row on every call, even when the item already has one in progress. The caller needs the
// returned id to finish the row; without one there is nothing to complete or fail.
std::optional<std::string> SyncLogManager::beginEntry(const NewSyncLogEntry& entry) {
    const auto now = microseconds(clock_.now());
    return withDatabase<std::optional<std::string>>(
        "recording a sync", std::nullopt, [&](SqliteDatabase& db) {
            auto id = platform::randomUUIDText();
            // A row without an item identifier stores null, and null equals nothing in SQL, so its
            // failure is not superseded by a later outcome: it stays current until it is dismissed
            // or leaves the window.
            db.prepare(
                  "INSERT INTO sync_entries (id, domain_id, console_id, operation, item_identifier, name, "
                  "status, "
                  "started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'inProgress', ?7)")
                .bind(1, id)
                .bind(2, entry.domainId)
                .bind(3, entry.consoleId)
                .bind(4, static_cast<std::int64_t>(entry.operation))
                .bindOptional(5, entry.itemIdentifier)
                .bind(6, entry.name)
                .bind(7, now)
                .run();
            return std::make_optional(std::move(id));
        });
}

// Accepts a cancelled row because the application may have cancelled it while the work was still
// running. A second call with the same id returns false, as the row is completed by then.
bool SyncLogManager::completeEntry(const std::string& id) {
    const auto now = microseconds(clock_.now());
    return withDatabase("completing a sync", false, [&](SqliteDatabase& db) {
        db.prepare(
              "UPDATE sync_entries SET status = 'completed', finished_at = ?1 "
              "WHERE id = ?2 AND status IN ('inProgress', 'cancelled')")
            .bind(1, now)
            .bind(2, lowerCase(id))
            .run();
        return db.changes() == 1;
    });
}

// Same rule on the row's status as completeEntry(), so whichever of the two comes first decides
// the outcome. A missing errorCode is stored as null, which currentFailuresFrom() reads as waiting
// for the console while the domain is unreachable.
bool SyncLogManager::failEntry(const std::string& id, SyncFailureKind kind,
                               const std::optional<std::string>& errorCode, const std::string& message) {
    const auto now = microseconds(clock_.now());
    return withDatabase("recording a failure", false, [&](SqliteDatabase& db) {
        db.prepare(
              "UPDATE sync_entries SET status = 'failed', finished_at = ?1, failure_kind = ?2, error_code = "
              "?3, "
              "message = ?4 WHERE id = ?5 AND status IN ('inProgress', 'cancelled')")
            .bind(1, now)
            .bind(2, static_cast<std::int64_t>(kind))
            .bindOptional(3, errorCode)
            .bind(4, message)
            .bind(5, lowerCase(id))
            .run();
        return db.changes() == 1;
    });
}

int SyncLogManager::count(const std::vector<std::string>& statusFilter,
                          const std::optional<std::string>& domainId,
                          const std::optional<runtime::WallTime>& completedAfter) const {
    // Only the filters given are in the statement, so that SQLite can count through the status index (a
    // filter written as "?1 IS NULL OR ..." makes it read every row); the values go in as parameters.
    std::string sql = "SELECT COUNT(*) FROM sync_entries WHERE 1";
    // Each parameter keeps its number when others are left out: with just a domain the statement
    // holds ?2 alone. The conditions around the bind calls below must therefore mirror these
    // three.
    if (!statusFilter.empty()) {
        sql += " AND status IN (SELECT value FROM json_each(?1))";
    }
    if (domainId) {
        sql += " AND domain_id = ?2";
    }
    // finished_at is null while a row is in progress, and null is not greater than anything, so
    // giving this bound leaves unfinished rows out.
    if (completedAfter) {
        sql += " AND finished_at > ?3";
    }
    return withDatabase("counting rows", 0, [&](SqliteDatabase& db) {
        // The state is taken before the query. If another process commits in between, the newer
        // count is stored under the older state and the next call discards it; taken afterwards,
        // the state could make an outdated count look current.
        answers_.observe(dataStateOf(db));
        // The filter is kept in the order given, so the same statuses in another order make a
        // second entry. That costs one more query but gives the same number.
        SyncLogAnswerCache::CountKey key{
            .statusFilter = statusFilter,
            .domainId = domainId,
            .completedAfter =
                completedAfter ? std::make_optional(microseconds(*completedAfter)) : std::nullopt};
        if (const auto known = answers_.count(key)) {
            return *known;
        }
        auto query = db.prepare(sql);
        if (!statusFilter.empty()) {
            query.bind(1, nlohmann::json(statusFilter).dump());
        }
        if (domainId) {
            query.bind(2, *domainId);
        }
        if (completedAfter) {
            query.bind(3, microseconds(*completedAfter));
        }
        // COUNT yields one row even for an empty table, so the result of step() needs no check.
        query.step();
        const auto rows = static_cast<int>(query.integer(0));
        // Reached only when the query succeeded, so a fallback zero is not kept as an answer.
        answers_.storeCount(std::move(key), rows);
        return rows;
    });
}

std::vector<SyncFailure> SyncLogManager::currentFailures(runtime::WallTime startedAfter,
                                                         const std::set<std::string>& domainIds,
                                                         const std::set<std::string>& unreachableDomainIds,
                                                         std::optional<int> limit,
                                                         runtime::WallTime now) const {
    // A negative limit counts as 0 and gives an empty list; no limit becomes SIZE_MAX, which the
    // size checks while reading do not reach.
    const std::size_t wanted = limit ? static_cast<std::size_t>(std::max(*limit, 0)) : SIZE_MAX;
    // Nothing could match, so the answer is given without opening the database.
    if (wanted == 0 || domainIds.empty()) {
        return {};
    }
    const auto from = microseconds(startedAfter);
    const auto to = microseconds(now);
    return withDatabase("reading the current failures", std::vector<SyncFailure>{}, [&](SqliteDatabase& db) {
        answers_.observe(dataStateOf(db));
        // The unreachable domains are left out of the key, because they are applied to the rows
        // after reading and a change in them needs no new query.
        SyncLogAnswerCache::FailuresKey key{.domainIds = domainIds, .wanted = wanted};
        const CachedFailures* read = answers_.failures(key, from, to);
        if (read == nullptr) {
            read = &answers_.storeFailures(
                std::move(key),
                readCurrentFailures(db, jsonArray(domainIds), from, to, wanted, limit.has_value()));
        }
        // `read` points into answers_, which a later call may clear, so the list is built as a
        // copy while the lock is still held.
        return currentFailuresFrom(*read, from, unreachableDomainIds);
    });
}

// The id does not say which table it belongs to, so the entries are searched first and then the
// warnings. Neither search looks at the status or the dismissed flag, so a dismissed failure can
// still be revealed. A warning concerns a whole domain and has no item or error code.
std::optional<SyncRevealTarget> SyncLogManager::revealTarget(const std::string& id) const {
    const auto key = lowerCase(id);
    return withDatabase<std::optional<SyncRevealTarget>>(
        "reading a failure", std::nullopt, [&](SqliteDatabase& db) -> std::optional<SyncRevealTarget> {
            auto row =
                db.prepare("SELECT domain_id, item_identifier, error_code FROM sync_entries WHERE id = ?1");
            row.bind(1, key);
            if (row.step()) {
                return SyncRevealTarget{row.text(0), row.optionalText(1), row.optionalText(2)};
            }
            auto warning = db.prepare("SELECT domain_id FROM time_mismatch_warnings WHERE id = ?1");
            warning.bind(1, key);
            if (warning.step()) {
                return SyncRevealTarget{warning.text(0), std::nullopt, std::nullopt};
            }
            return std::nullopt;
        });
}

// A second call for the same id returns false, because each update touches only rows not yet
// dismissed.
bool SyncLogManager::dismiss(const std::string& id) {
    const auto key = lowerCase(id);
    return withDatabase("dismissing a failure", false, [&](SqliteDatabase& db) {
        db.prepare("UPDATE sync_entries SET dismissed = 1 WHERE id = ?1 AND dismissed = 0")
            .bind(1, key)
            .run();
        // Read before the second update, which would replace the number.
        int changed = db.changes();
        db.prepare("UPDATE time_mismatch_warnings SET dismissed = 1 WHERE id = ?1 AND dismissed = 0")
            .bind(1, key)
            .run();
        changed += db.changes();
        return changed > 0;
    });
}

// The arguments are taken by value so that they live in the coroutine's frame: references could
// dangle once it suspends and the caller's temporaries are gone.
asio::awaitable<int> SyncLogManager::countAsync(std::vector<std::string> statusFilter,
                                                std::optional<std::string> domainId,
                                                std::optional<runtime::WallTime> completedAfter) const {
    // Noted before the hop, so that the coroutine can return to it. count() answers a database
    // failure with zero instead of throwing, so the way back is taken then too.
    const auto caller = co_await asio::this_coro::executor;
    co_await runtime::hopTo(pool_.executor());
    const int rows = count(statusFilter, domainId, completedAfter);
    co_await runtime::hopTo(caller);
    co_return rows;
}

// `now` comes from the caller, so waiting for a pool thread does not move the window.
asio::awaitable<std::vector<SyncFailure>> SyncLogManager::currentFailuresAsync(
    runtime::WallTime startedAfter, std::set<std::string> domainIds,
    std::set<std::string> unreachableDomainIds, std::optional<int> limit, runtime::WallTime now) const {
    const auto caller = co_await asio::this_coro::executor;
    co_await runtime::hopTo(pool_.executor());
    auto failures = currentFailures(startedAfter, domainIds, unreachableDomainIds, limit, now);
    co_await runtime::hopTo(caller);
    co_return failures;
}

// None can mean an unknown id as well as a database that could not be read.
asio::awaitable<std::optional<SyncRevealTarget>> SyncLogManager::revealTargetAsync(std::string id) const {
    const auto caller = co_await asio::this_coro::executor;
    co_await runtime::hopTo(pool_.executor());
    auto target = revealTarget(id);
    co_await runtime::hopTo(caller);
    co_return target;
}

// The result of dismiss() is dropped, so the caller does not learn whether the id matched
// anything.
asio::awaitable<void> SyncLogManager::dismissFailure(std::string id) {
    const auto caller = co_await asio::this_coro::executor;
    co_await runtime::hopTo(pool_.executor());
    dismiss(id);
    co_await runtime::hopTo(caller);
}

// The clock is read once the work runs on the pool, so time spent waiting for a thread moves the
// cutoff on as well.
asio::awaitable<int> SyncLogManager::cancelStaleInProgressAsync(std::chrono::duration<double> olderThan) {
    const auto caller = co_await asio::this_coro::executor;
    co_await runtime::hopTo(pool_.executor());
    const int rows = cancelStaleInProgress(olderThan);
    co_await runtime::hopTo(caller);
    co_return rows;
}

}  // namespace quarn::common
