#include "common/sync/sqlite_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/foundation/file_set_aside.hpp"
#include "platform/foundation/private_file.hpp"

namespace quarn::common {

namespace {

// Opening again when the file was replaced while it was being opened, at most this many times.
constexpr int kOpenAttempts = 3;
constexpr mode_t kFileMode = 0600;

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    if (db == nullptr) {
        throw SqliteError(std::string(what) + ": out of memory", SQLITE_NOMEM);
    }
    throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// Whether `file` holds something that is not a database: it is not empty, and does not begin with the
// header text every database file begins with. A file that is missing or empty (a database yet to be
// written) or cannot be read here is left for SQLite to judge.
bool beginsAsNoDatabase(const std::filesystem::path& file) {
    constexpr std::string_view kHeader{"SQLite format 3\0", 16};
    const platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return false;
    }
    std::array<char, kHeader.size()> start{};
    std::size_t got = 0;
    while (got < start.size()) {
        const auto count = ::read(fd.get(), start.data() + got, start.size() - got);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    return got > 0 && std::string_view(start.data(), got) != kHeader;
}

std::filesystem::path withSuffix(std::filesystem::path file, std::string_view suffix) {
    file += std::string(suffix);
    return file;
}

}  // namespace

bool SqliteError::isNotADatabase() const {
    return (code_ & 0xff) == SQLITE_NOTADB;
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) !=
        SQLITE_OK) {
        fail(db_, "prepare");
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement_);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        fail(db_, "bind");
    }
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) {
        fail(db_, "bind");
    }
    return *this;
}

SqliteStatement& SqliteStatement::bindOptional(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) {
        fail(db_, "bind");
    }
    return *this;
}

bool SqliteStatement::step() {
    switch (sqlite3_step(statement_) & 0xff) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            fail(db_, "step");
    }
}

void SqliteStatement::run() {
    while (step()) {
    }
}

std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::string SqliteStatement::text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    if (bytes == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> SqliteStatement::optionalText(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return text(column);
}

std::optional<std::int64_t> SqliteStatement::optionalInteger(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return integer(column);
}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout)
    : file_(file) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    for (int attempt = 1;; ++attempt) {
        const auto before = identityAt(file);
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
            sqlite3_close_v2(db_);
            throw SqliteError("open " + file.string() + ": " + reason, code);
        }
        // The path named one file before and after the open: that is the file this connection has. (A file
        // missing before was created by this open or, as good, by another opener meanwhile.)
        opened_ = identityAt(file);
        if (opened_ && (!before || before == opened_)) {
            break;
        }
        sqlite3_close_v2(db_);
        db_ = nullptr;
        if (attempt == kOpenAttempts) {
            throw SqliteError("open " + file.string() + ": the file kept being replaced while it was opened");
        }
    }
    // SQLite reads the first page from a write-ahead log left beside the file when the log has it, and
    // would serve garbage under it as a database until a checkpoint writes pages into it.
    if (beginsAsNoDatabase(file)) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError("open " + file.string() + ": file is not a database", SQLITE_NOTADB);
    }
    // Before any statement: SQLite creates the side files with the main file's mode.
    platform::setPrivateFileMode(file, kFileMode);
    for (const auto suffix : kSqliteSideFileSuffixes) {
        platform::setPrivateFileMode(withSuffix(file, suffix), kFileMode);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
}

SqliteDatabase::~SqliteDatabase() {
    if (!isStillAtItsPath()) {
        // The last connection to a file removes its side files by name, and those names belong to the file
        // now at the path: keep them.
        int keep = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    }
    sqlite3_close_v2(db_);
}

void SqliteDatabase::execute(std::string_view sql) {
    const std::string statements(sql);
    char* message = nullptr;
    if (const int code = sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &message);
        code != SQLITE_OK) {
        const std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw SqliteError(reason, code);
    }
}

int SqliteDatabase::changes() const {
    return sqlite3_changes(db_);
}

std::int64_t SqliteDatabase::dataVersion() {
    auto version = prepare("PRAGMA data_version");
    version.step();
    return version.integer(0);
}

std::int64_t SqliteDatabase::totalChanges() const {
    return sqlite3_total_changes64(db_);
}

bool SqliteDatabase::isStillAtItsPath() const {
    return opened_.has_value() && identityAt(file_) == opened_;
}

std::optional<SqliteDatabase::FileIdentity> SqliteDatabase::identityAt(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileIdentity{info.st_dev, info.st_ino};
}

platform::SetAsideCopy keepDatabaseAside(const std::filesystem::path& file) {
    try {
        return platform::keepDamagedFileAside(file, kSqliteSideFileSuffixes);
    } catch (const platform::SetAsideError& error) {
        throw SqliteError("cannot move " + file.string() + " aside: " + error.what());
    }
}

}  // namespace quarn::common
