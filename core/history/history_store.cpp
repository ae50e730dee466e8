/*
 * Keeps dictations in one SQLite table and maps its rows to HistoryEntry values. history_open
 * makes the connection and the table; adding, listing and deleting then borrow that connection,
 * each with a freshly prepared statement that is finalized on return. The helpers report a failure
 * as a plain description, and the public functions wrap it in their own message through
 * history_error. Error texts and row ids are read from the connection after the call concerned, so
 * callers must hold their lock for the whole operation.
 */
#include "core/history/history_store.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.h"

namespace sonvar {
namespace {

// An existing table of this name is left as it is, whatever its columns, so history_row cannot
// rely on the declared types. AUTOINCREMENT keeps the id of a deleted row from being given out
// again.
constexpr std::string_view kCreateSql =
    "CREATE TABLE IF NOT EXISTS dictations (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                text TEXT NOT NULL,\n"
    "                engine TEXT NOT NULL,\n"
    "                audio_secs REAL NOT NULL,\n"
    "                created_at INTEGER NOT NULL\n"
    "            );";
constexpr std::string_view kAddSql =
    "INSERT INTO dictations (text, engine, audio_secs, created_at) VALUES (?1, ?2, ?3, ?4)";
// history_row reads these columns by position, 0 to 4, so the order here must match it. The id
// breaks ties between rows with the same created_at.
constexpr std::string_view kListSql =
    "SELECT id, text, engine, audio_secs, created_at\n"
    "                 FROM dictations ORDER BY created_at DESC, id DESC LIMIT ?1";
constexpr std::string_view kRemoveSql = "DELETE FROM dictations WHERE id = ?1";
constexpr std::string_view kRemoveAllSql = "DELETE FROM dictations";

// NOMUTEX leaves locking to the caller, URI lets a path starting with "file:" carry parameters,
// and EXRESCODE turns on extended result codes, which need masking before they are compared with a
// primary code.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                           SQLITE_OPEN_EXRESCODE;
constexpr int kBusyTimeoutMs = 5000;

using Statement = UniqueCPtr<sqlite3_stmt, sqlite3_finalize>;
// Failures below carry SQLite's own description; each operation puts its message around it.
using Described = std::expected<void, std::string>;

// The one place where SQLite result codes are checked: anything but `expected` becomes the
// connection's description of the last error.
Described check(sqlite3* db, int rc, int expected = SQLITE_OK) {
    if (rc == expected) {
        return {};
    }
    // Copied at once, because SQLite owns this text and the next call on the connection may
    // replace it.
    return std::unexpected(std::string(sqlite3_errmsg(db)));
}

bool only_blanks(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// A fresh statement for each call: nothing is cached between operations. Text after the first
// statement is refused rather than silently ignored.
std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
    Statement statement{raw};
    if (auto ok = check(db, rc); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // SQL made of blanks or comments alone prepares without an error but yields no statement.
    if (statement == nullptr) {
        return std::unexpected(std::string("empty statement"));
    }
    // tail points into sql just past the first statement, so the difference is an offset. For
    // kCreateSql, which ends in its semicolon, nothing remains.
    const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
    if (!only_blanks(rest)) {
        return std::unexpected(std::string("more than one statement in one query"));
    }
    return statement;
}

// A null pointer would bind SQL NULL; an empty text must stay an empty text.
Described bind_text(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
    const char* data = text.empty() ? "" : text.data();
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the text must outlive the
    // statement's use. In history_add it does: the statement is a local and the texts belong to
    // the caller.
    return check(db, sqlite3_bind_text64(statement, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

// One step must finish the statement. A query that returns a row would give SQLITE_ROW and count
// as a failure, so this fits only statements without results.
Described run_to_end(sqlite3* db, sqlite3_stmt* statement) { return check(db, sqlite3_step(statement), SQLITE_DONE); }

Described execute(sqlite3* db, std::string_view sql) {
    auto statement = prepare(db, sql);
    if (!statement) {
        return std::unexpected(std::move(statement.error()));
    }
    return run_to_end(db, statement->get());
}

std::unexpected<CoreError> history_error(std::string_view message, std::string_view description) {
    return std::unexpected(CoreError::history(fmt::format("{}: {}", message, description)));
}

std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

std::string wrong_type(sqlite3_stmt* row, int column, std::string_view wanted) {
    const char* name = sqlite3_column_name(row, column);
    return fmt::format("column {} ({}) holds {}, expected {}", column, name != nullptr ? name : "?",
                       storage_class_name(sqlite3_column_type(row, column)), wanted);
}

std::expected<std::int64_t, std::string> integer_column(sqlite3_stmt* row, int column) {
    // Tested before reading, since sqlite3_column_int64 would quietly convert: the text "abc"
    // would come back as 0.
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) {
        return std::unexpected(wrong_type(row, column, "INTEGER"));
    }
    return sqlite3_column_int64(row, column);
}

std::expected<std::string, std::string> text_column(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) {
        return std::unexpected(wrong_type(row, column, "TEXT"));
    }
    const auto* data = sqlite3_column_text(row, column);
    // Asked for after sqlite3_column_text, so it counts the bytes of the UTF-8 form. Building the
    // string from pointer and size keeps embedded NULs, and the copy stays valid after the next
    // step.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) {
        const char* name = sqlite3_column_name(row, column);
        return std::unexpected(fmt::format("column {} ({}) is not valid UTF-8", column, name != nullptr ? name : "?"));
    }
    return text;
}

}  // namespace

CoreResult<HistoryStore> history_open(std::string_view path, bool enabled) {
    constexpr std::string_view open_failed = "no se pudo abrir el historial";
    // SQLite takes a C string and would stop at the first NUL, opening a different, shorter name.
    if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
        return history_error(open_failed, fmt::format("path holds a NUL byte at position {}", nul));
    }
    // The store moves between the worker and the main thread (under its lock), which a
    // single-threaded SQLite build does not allow at all.
    if (sqlite3_threadsafe() == 0) {
        return history_error(open_failed, "SQLite was built without thread support");
    }
    const std::string c_path(path);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(c_path.c_str(), &raw, kOpenFlags, nullptr);
    // SQLite may hand back a connection even when opening fails, and it must still be closed, so
    // the store owns it before the code is checked.
    HistoryStore store{UniqueCPtr<sqlite3, sqlite3_close_v2>{raw}, enabled};
    if (rc != SQLITE_OK) {
        std::string description = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        // The low byte of an extended code is the primary one: 526 & 0xFF is 14, SQLITE_CANTOPEN.
        // The path is added so that the message names the file.
        if ((rc & 0xFF) == SQLITE_CANTOPEN) {
            description += ": " + c_path;
        }
        return history_error(open_failed, description);
    }
    // Set before the first statement, so that creating the table also waits for a lock held by
    // another connection.
    if (auto ok = check(raw, sqlite3_busy_timeout(raw, kBusyTimeoutMs)); !ok) {
        return history_error(open_failed, ok.error());
    }
    if (auto ok = execute(raw, kCreateSql); !ok) {
        return history_error("no se pudo crear la tabla", ok.error());
    }
    return store;
}

CoreResult<std::optional<std::int64_t>> history_add(HistoryStore& store, std::string_view text, std::string_view engine,
                                                    float audio_secs, std::int64_t created_at) {
    if (!store.enabled) {
        return std::nullopt;
    }
    constexpr std::string_view save_failed = "no se pudo guardar";
    // A row that is not UTF-8 would make every later listing fail, so it never gets in.
    if (!is_valid_utf8(text) || !is_valid_utf8(engine)) {
        return history_error(save_failed, "text is not valid UTF-8");
    }
    sqlite3* db = store.conn.get();
    auto statement = prepare(db, kAddSql);
    if (!statement) {
        return history_error(save_failed, statement.error());
    }
    sqlite3_stmt* s = statement->get();
    // Each later step runs only while ok holds, so the first failure is the one reported. The
    // indexes match ?1 to ?4 in kAddSql.
    Described ok = bind_text(db, s, 1, text);
    if (ok) {
        ok = bind_text(db, s, 2, engine);
    }
    if (ok) {
        ok = check(db, sqlite3_bind_double(s, 3, static_cast<double>(audio_secs)));
    }
    if (ok) {
        ok = check(db, sqlite3_bind_int64(s, 4, created_at));
    }
    if (ok) {
        ok = run_to_end(db, s);
    }
    if (!ok) {
        return history_error(save_failed, ok.error());
    }
    // SQLite keeps this id per connection, so an insert by another thread in between would change
    // it; the caller's lock prevents that.
    return sqlite3_last_insert_rowid(db);
}

CoreResult<HistoryEntry> history_row(sqlite3_stmt* row) {
    const auto unreadable = [](const std::string& description) { return history_error("fila ilegible", description); };
    HistoryEntry entry;
    auto id = integer_column(row, 0);
    if (!id) {
        return unreadable(id.error());
    }
    entry.id = *id;
    auto text = text_column(row, 1);
    if (!text) {
        return unreadable(text.error());
    }
    entry.text = std::move(*text);
    auto engine = text_column(row, 2);
    if (!engine) {
        return unreadable(engine.error());
    }
    entry.engine = std::move(*engine);
    // Whole numbers are accepted too: a stored integer 2 becomes 2.0F. NULL, TEXT and BLOB make
    // the row unreadable.
    switch (sqlite3_column_type(row, 3)) {
        case SQLITE_FLOAT: entry.audio_secs = static_cast<float>(sqlite3_column_double(row, 3)); break;
        case SQLITE_INTEGER: entry.audio_secs = static_cast<float>(sqlite3_column_int64(row, 3)); break;
        default: return unreadable(wrong_type(row, 3, "REAL or INTEGER"));
    }
    auto created_at = integer_column(row, 4);
    if (!created_at) {
        return unreadable(created_at.error());
    }
    entry.created_at = *created_at;
    return entry;
}

CoreResult<std::vector<HistoryEntry>> history_recent(HistoryStore& store, std::uint32_t limit) {
    sqlite3* db = store.conn.get();
    auto statement = prepare(db, kListSql);
    if (!statement) {
        return history_error("consulta inválida", statement.error());
    }
    sqlite3_stmt* s = statement->get();
    // Widening the unsigned limit keeps it non-negative; a negative LIMIT would mean no limit in
    // SQLite.
    if (auto ok = check(db, sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(limit))); !ok) {
        return history_error("lectura fallida", ok.error());
    }
    std::vector<HistoryEntry> rows;
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) {
            break;
        }
        if (rc != SQLITE_ROW) {
            return history_error("fila ilegible", sqlite3_errmsg(db));
        }
        auto entry = history_row(s);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        rows.push_back(std::move(*entry));
    }
    return rows;
}

CoreResult<void> history_remove(HistoryStore& store, std::int64_t id) {
    sqlite3* db = store.conn.get();
    auto statement = prepare(db, kRemoveSql);
    // A failed prepare takes the same exit as a failed bind or step; statement is dereferenced
    // only while ok holds.
    Described ok = statement ? Described{} : std::unexpected(std::move(statement.error()));
    if (ok) {
        ok = check(db, sqlite3_bind_int64(statement->get(), 1, id));
    }
    if (ok) {
        ok = run_to_end(db, statement->get());
    }
    if (!ok) {
        return history_error("no se pudo borrar", ok.error());
    }
    return {};
}

CoreResult<void> history_remove_all(HistoryStore& store) {
    if (auto ok = execute(store.conn.get(), kRemoveAllSql); !ok) {
        return history_error("no se pudo vaciar", ok.error());
    }
    return {};
}

}  // namespace sonvar
