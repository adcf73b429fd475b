#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::common {

// A failed SQLite call; the message carries SQLite's own text.
class SqliteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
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
class SqliteDatabase {
  public:
    // Opens (creating when missing) the file, with a busy timeout so that writers in other processes are
    // waited for instead of failing at once.
    SqliteDatabase(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs SQL without parameters, several statements at once allowed (schema, pragmas).
    void execute(std::string_view sql);
    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql); }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace quarn::common
