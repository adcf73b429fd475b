#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/foundation/file_set_aside.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::common {

// A failed SQLite call; the message carries SQLite's own text.
class SqliteError : public std::runtime_error {
  public:
    // `code` is SQLite's extended result code, 0 when there is none (the file could not be named).
    explicit SqliteError(const std::string& message, int code = 0)
        : std::runtime_error(message), code_(code) {}

    int code() const { return code_; }
    // The file holds something that is not a database (SQLite's "file is not a database").
    bool isNotADatabase() const;

  private:
    int code_;
};

// One prepared statement. Parameters are numbered from 1, result columns from 0. Not thread-safe: use it
// under its connection's lock.
class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bindOptional(int index, const std::optional<std::string>& text);  // none binds NULL
    SqliteStatement& bindNull(int index);

    // True when a row is ready, false when the statement has finished.
    bool step();
    // Runs a statement that gives no rows.
    void run();

    std::int64_t integer(int column) const;
    std::string text(int column) const;  // NULL reads as empty
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// One connection to a database file. Every call throws SqliteError on failure. Not thread-safe: guard it
// with a lock of your own.
//
// The file and its side files (-wal, -shm, -journal) are private: a file this connection creates is 0600
// (SQLite gives the side files the main file's mode), and an existing one is narrowed to 0600 on opening.
class SqliteDatabase {
  public:
    // Opens (creating when missing) the file, with a busy timeout so that writers in other processes are
    // waited for instead of failing at once. A file whose first bytes are not a database's fails at once
    // (isNotADatabase), even when the write-ahead log beside it holds a first page that SQLite would read
    // instead; any other damage fails on the first statement that meets it.
    SqliteDatabase(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs SQL without parameters, several statements at once allowed (schema, pragmas).
    void execute(std::string_view sql);
    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql); }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    // SQLite's "PRAGMA data_version": a number that differs between two calls exactly when another
    // connection (of this process or another) committed in between. This connection's own writes leave it.
    std::int64_t dataVersion();
    // Rows changed through this connection since it opened (every INSERT, UPDATE and DELETE).
    std::int64_t totalChanges() const;

    // Whether the path still names the file this connection opened: false once another connection moved it
    // away, replaced or removed it (the connection then works on a file nobody else finds). Such a
    // connection closes without removing the side files under the path's names, which are the new file's.
    bool isStillAtItsPath() const;

  private:
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    static std::optional<FileIdentity> identityAt(const std::filesystem::path& file);

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    std::optional<FileIdentity> opened_;
};

// The side files SQLite keeps beside a database file, by suffix.
inline constexpr std::string_view kSqliteSideFileSuffixes[] = {"-wal", "-shm", "-journal"};

// Moves a database file that is not a database out of the way, with its side files, so that a new one can
// start under its name: <file>.corrupt (or .corrupt.2, .corrupt.3, ... as platform::keepDamagedFileAside
// numbers them; the oldest copy gives way once enough are kept), its side files beside it under the same
// name (<file>.corrupt-wal, ...). Call it under a lock that every program opening the file takes before doing
// the same. Returns the name the file was given and the copies that gave way. Throws SqliteError when it
// cannot be moved (the side files follow as far as they can).
platform::SetAsideCopy keepDatabaseAside(const std::filesystem::path& file);

}  // namespace quarn::common
