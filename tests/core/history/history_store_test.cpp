#include "core/history/history_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/run_process.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kCreateSql =
    "CREATE TABLE IF NOT EXISTS dictations (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                text TEXT NOT NULL,\n"
    "                engine TEXT NOT NULL,\n"
    "                audio_secs REAL NOT NULL,\n"
    "                created_at INTEGER NOT NULL\n"
    "            );";

// The sqlite3 shell, another program reading or writing the file we use.
std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
    auto result = test::run_process({"sqlite3", "-batch", "-bail", db.string(), sql});
    EXPECT_EQ(result.exit_code, 0) << sql << "\n" << result.err;
    return result.out;
}

std::vector<std::int64_t> ids_of(const std::vector<HistoryEntry>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) {
        ids.push_back(r.id);
    }
    return ids;
}

class HistoryStoreTest : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path db_path() const { return dir_ / "history.db"; }

    HistoryStore open(bool enabled = true) {
        auto store = history_open(db_path().string(), enabled);
        EXPECT_TRUE(store.has_value()) << (store ? "" : core_error_display(store.error()));
        return std::move(*store);
    }

    static std::int64_t add(HistoryStore& store, std::string_view text, std::int64_t created_at, float secs = 1.0F) {
        auto id = history_add(store, text, "whisper-local/large-v3-turbo-q5_0", secs, created_at);
        EXPECT_TRUE(id.has_value()) << (id ? "" : core_error_display(id.error()));
        EXPECT_TRUE(id.has_value() && id->has_value());
        return id && *id ? **id : -1;
    }

    static std::vector<HistoryEntry> recent(HistoryStore& store, std::uint32_t limit = 100) {
        auto rows = history_recent(store, limit);
        EXPECT_TRUE(rows.has_value()) << (rows ? "" : core_error_display(rows.error()));
        return rows ? *rows : std::vector<HistoryEntry>{};
    }

    test::TempDir dir_;
};

TEST_F(HistoryStoreTest, RowsRoundTripAndTheSqliteShellReadsTheFileWeWrote) {
    auto store = open();
    const std::string tricky = "línea 1\nlínea \"2\" 'x' ; DROP TABLE dictations; -- 東京 😀";
    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(add(store, "Hola mundo", 1'700'000'000'000, 2.3F), 1);
    EXPECT_EQ(add(store, tricky, 1'700'000'000'001, 1.25F), 2);
    EXPECT_EQ(add(store, "", 1'700'000'000'002, 0.0F), 3);
    EXPECT_EQ(add(store, with_nul, -5, 330.0F), 4);

    EXPECT_THAT(recent(store),
                ElementsAre(HistoryEntry{3, "", "whisper-local/large-v3-turbo-q5_0", 0.0F, 1'700'000'000'002},
                            HistoryEntry{2, tricky, "whisper-local/large-v3-turbo-q5_0", 1.25F, 1'700'000'000'001},
                            HistoryEntry{1, "Hola mundo", "whisper-local/large-v3-turbo-q5_0", 2.3F, 1'700'000'000'000},
                            HistoryEntry{4, with_nul, "whisper-local/large-v3-turbo-q5_0", 330.0F, -5}));

    // The file as any SQLite reader sees it: the table exactly as created (SQLite keeps the
    // statement's text, less "IF NOT EXISTS" and the semicolon), the float widened exactly
    // (2.3f is the double 2.299999952316284), texts as TEXT.
    std::string stored_create(kCreateSql);
    stored_create.replace(stored_create.find(" IF NOT EXISTS"), 14, "");
    stored_create.back() = '\n';
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'dictations'"),
              stored_create);
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT name FROM sqlite_master ORDER BY name"), "dictations\nsqlite_sequence\n");
    EXPECT_EQ(sqlite_cli(db_path(),
                         "SELECT id, text, engine, typeof(audio_secs), audio_secs = 2.299999952316284, created_at "
                         "FROM dictations WHERE id = 1"),
              "1|Hola mundo|whisper-local/large-v3-turbo-q5_0|real|1|1700000000000\n");
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT audio_secs FROM dictations WHERE id = 2"), "1.25\n");
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT typeof(text), length(CAST(text AS BLOB)) FROM dictations WHERE id = 4"),
              "text|3\n");
    EXPECT_EQ(sqlite_cli(db_path(), "PRAGMA integrity_check"), "ok\n");
}

TEST_F(HistoryStoreTest, NewestFirstByCreatedAtThenId) {
    auto store = open();
    add(store, "b", 2000);   // 1
    add(store, "a", 1000);   // 2
    add(store, "c", 3000);   // 3
    add(store, "b2", 2000);  // 4: same time as 1, higher id
    add(store, "c2", 3000);  // 5
    EXPECT_THAT(ids_of(recent(store)), ElementsAre(5, 3, 4, 1, 2));
}

TEST_F(HistoryStoreTest, LimitCapsTheList) {
    auto store = open();
    for (int i = 1; i <= 5; ++i) {
        add(store, "t", i);
    }
    const struct {
        std::uint32_t limit;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {0, {}},
        {1, {5}},
        {3, {5, 4, 3}},
        {5, {5, 4, 3, 2, 1}},
        {6, {5, 4, 3, 2, 1}},
        {std::numeric_limits<std::uint32_t>::max(), {5, 4, 3, 2, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids_of(recent(store, c.limit)), c.ids) << "limit " << c.limit;
    }
}

TEST_F(HistoryStoreTest, DisabledStoreWritesNothingButStillListsAndDeletes) {
    auto store = open();
    add(store, "uno", 1);
    add(store, "dos", 2);
    add(store, "tres", 3);
    store.enabled = false;

    auto id = history_add(store, "no se guarda", "cloud-stt/whisper-large-v3", 1.0F, 4);
    ASSERT_TRUE(id.has_value());
    EXPECT_FALSE(id->has_value());
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT count(*), max(id) FROM dictations"), "3|3\n");
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT seq FROM sqlite_sequence"), "3\n");

    EXPECT_THAT(ids_of(recent(store)), ElementsAre(3, 2, 1));
    ASSERT_TRUE(history_remove(store, 2).has_value());
    EXPECT_THAT(ids_of(recent(store)), ElementsAre(3, 1));
    ASSERT_TRUE(history_remove_all(store).has_value());
    EXPECT_TRUE(recent(store).empty());

    // Switching back on in place resumes storing; the id counter was never touched meanwhile.
    store.enabled = true;
    EXPECT_EQ(add(store, "cuatro", 5), 4);
}

TEST_F(HistoryStoreTest, RemovingKeepsIdsGrowing) {
    auto store = open();
    add(store, "a", 1);
    add(store, "b", 2);
    add(store, "c", 3);

    ASSERT_TRUE(history_remove(store, 42).has_value());  // not there: no error, nothing changes
    ASSERT_TRUE(history_remove(store, -1).has_value());
    EXPECT_THAT(ids_of(recent(store)), ElementsAre(3, 2, 1));

    ASSERT_TRUE(history_remove(store, 3).has_value());
    EXPECT_THAT(ids_of(recent(store)), ElementsAre(2, 1));
    EXPECT_EQ(add(store, "d", 4), 4);  // the highest id is not reused either

    ASSERT_TRUE(history_remove_all(store).has_value());
    EXPECT_TRUE(recent(store).empty());
    EXPECT_EQ(add(store, "e", 5), 5);
    ASSERT_TRUE(history_remove_all(store).has_value());
    ASSERT_TRUE(history_remove_all(store).has_value());  // on an empty table too
}

TEST_F(HistoryStoreTest, ReopeningKeepsRowsAndIds) {
    {
        auto store = open();
        add(store, "antes", 10, 2.5F);
        add(store, "después", 20);
    }
    const std::string before = sqlite_cli(db_path(), "SELECT sql FROM sqlite_master");
    auto store = open(false);
    EXPECT_FALSE(store.enabled);
    EXPECT_EQ(sqlite_cli(db_path(), "SELECT sql FROM sqlite_master"), before);
    auto rows = recent(store);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[1], (HistoryEntry{1, "antes", "whisper-local/large-v3-turbo-q5_0", 2.5F, 10}));
    store.enabled = true;
    EXPECT_EQ(add(store, "otra", 30), 3);
}

TEST(HistoryMemory, PrivateInMemoryStoresStartEmptyAndStayApart) {
    auto a = history_open(":memory:", true);
    auto b = history_open(":memory:", true);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE(history_recent(*a, 10)->empty());
    EXPECT_EQ(history_add(*a, "solo en memoria", "cloud-stt/whisper-1", 1.5F, 7).value(), 1);
    EXPECT_EQ(history_recent(*a, 10)->size(), 1U);
    EXPECT_TRUE(history_recent(*b, 10)->empty());
}

TEST_F(HistoryStoreTest, OpenFailuresSayWhatFailed) {
    const auto missing_dir = (dir_ / "no-such-dir" / "history.db").string();
    std::filesystem::create_directory(dir_ / "a-dir");
    const auto not_a_db = dir_ / "notes.txt";
    {
        std::FILE* f = std::fopen(not_a_db.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("This is not an SQLite database, just some text that is long enough to be read.\n", f);
        std::fclose(f);
    }
    const struct {
        std::string path;
        std::string display;
    } cases[] = {
        {std::string("history\0.db", 11),
         "error de historial: no se pudo abrir el historial: path holds a NUL byte at position 7"},
        {missing_dir, "error de historial: no se pudo abrir el historial: unable to open database file: " + missing_dir},
        {(dir_ / "a-dir").string(),
         "error de historial: no se pudo abrir el historial: unable to open database file: " + (dir_ / "a-dir").string()},
        {not_a_db.string(), "error de historial: no se pudo crear la tabla: file is not a database"},
    };
    for (const auto& c : cases) {
        auto store = history_open(c.path, true);
        ASSERT_FALSE(store.has_value()) << c.path;
        EXPECT_EQ(store.error().kind(), CoreErrorKind::History);
        EXPECT_EQ(core_error_display(store.error()), c.display);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-dir"));
}

// Rows written by another program into a `dictations` table declared more loosely than ours:
// any storage class can then sit in any column.
TEST_F(HistoryStoreTest, ForeignStorageClassesInTheRow) {
    sqlite_cli(db_path(),
               "CREATE TABLE dictations (id INTEGER PRIMARY KEY AUTOINCREMENT, text, engine, audio_secs, created_at)");
    const struct {
        std::string values;  // text, engine, audio_secs, created_at
        std::string error;   // empty: reads back as `secs`
        float secs = 0.0F;
    } cases[] = {
        {"'t', 'e', 3, 1", "", 3.0F},
        {"'t', 'e', 2.299999952316284, 1", "", 2.3F},
        {"'t', 'e', 9007199254740993, 1", "", 9007199254740992.0F},
        {"'t', 'e', NULL, 1", "fila ilegible: column 3 (audio_secs) holds NULL, expected REAL or INTEGER"},
        {"'t', 'e', 'abc', 1", "fila ilegible: column 3 (audio_secs) holds TEXT, expected REAL or INTEGER"},
        {"'t', 'e', x'00', 1", "fila ilegible: column 3 (audio_secs) holds BLOB, expected REAL or INTEGER"},
        {"x'41', 'e', 1.0, 1", "fila ilegible: column 1 (text) holds BLOB, expected TEXT"},
        {"5, 'e', 1.0, 1", "fila ilegible: column 1 (text) holds INTEGER, expected TEXT"},
        {"CAST(x'c328' AS TEXT), 'e', 1.0, 1", "fila ilegible: column 1 (text) is not valid UTF-8"},
        {"'t', NULL, 1.0, 1", "fila ilegible: column 2 (engine) holds NULL, expected TEXT"},
        {"'t', 'e', 1.0, 1.5", "fila ilegible: column 4 (created_at) holds REAL, expected INTEGER"},
        {"'t', 'e', 1.0, '1'", "fila ilegible: column 4 (created_at) holds TEXT, expected INTEGER"},
    };
    auto store = open();
    for (const auto& c : cases) {
        sqlite_cli(db_path(),
                   "DELETE FROM dictations; INSERT INTO dictations (text, engine, audio_secs, created_at) "
                   "VALUES (" +
                       c.values + ")");
        auto rows = history_recent(store, 10);
        if (c.error.empty()) {
            ASSERT_TRUE(rows.has_value()) << c.values << ": " << core_error_display(rows.error());
            ASSERT_EQ(rows->size(), 1U);
            EXPECT_EQ(rows->front().audio_secs, c.secs) << c.values;
        } else {
            ASSERT_FALSE(rows.has_value()) << c.values;
            EXPECT_EQ(core_error_display(rows.error()), "error de historial: " + c.error);
        }
    }
}

TEST_F(HistoryStoreTest, OneUnreadableRowFailsTheWholeList) {
    sqlite_cli(db_path(),
               "CREATE TABLE dictations (id INTEGER PRIMARY KEY AUTOINCREMENT, text TEXT NOT NULL, "
               "engine TEXT NOT NULL, audio_secs, created_at INTEGER NOT NULL)");
    auto store = open();
    add(store, "buena", 3);
    add(store, "también buena", 1);
    sqlite_cli(db_path(),
               "INSERT INTO dictations (text, engine, audio_secs, created_at) VALUES ('mala', 'e', NULL, 2)");
    auto rows = history_recent(store, 10);
    ASSERT_FALSE(rows.has_value());
    EXPECT_THAT(rows.error().message(), StartsWith("fila ilegible: "));
    // Rows that sort before the bad one are still listed with a smaller limit.
    EXPECT_EQ(recent(store, 1).size(), 1U);
}

TEST_F(HistoryStoreTest, TableOfAnotherShapeFailsTheListNotTheOpen) {
    sqlite_cli(db_path(), "CREATE TABLE dictations (id INTEGER PRIMARY KEY, text TEXT)");
    auto store = open();
    auto rows = history_recent(store, 10);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(core_error_display(rows.error()), "error de historial: consulta inválida: no such column: engine");
    auto id = history_add(store, "x", "e", 1.0F, 1);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(core_error_display(id.error()),
              "error de historial: no se pudo guardar: table dictations has no column named engine");
}

TEST_F(HistoryStoreTest, WriteFailuresLeaveTheStoreUsable) {
    auto store = open();
    add(store, "guardada", 1);
    // The connection refuses writes, as a database on a read-only medium would.
    ASSERT_EQ(sqlite3_exec(store.conn.get(), "PRAGMA query_only = ON", nullptr, nullptr, nullptr), SQLITE_OK);

    auto id = history_add(store, "x", "e", 1.0F, 2);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(core_error_display(id.error()),
              "error de historial: no se pudo guardar: attempt to write a readonly database");
    auto removed = history_remove(store, 1);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(core_error_display(removed.error()),
              "error de historial: no se pudo borrar: attempt to write a readonly database");
    auto cleared = history_remove_all(store);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(core_error_display(cleared.error()),
              "error de historial: no se pudo vaciar: attempt to write a readonly database");
    EXPECT_THAT(ids_of(recent(store)), ElementsAre(1));

    ASSERT_EQ(sqlite3_exec(store.conn.get(), "PRAGMA query_only = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(add(store, "y", 3), 2);
}

TEST_F(HistoryStoreTest, TextThatIsNotUtf8IsRefusedRatherThanBreakingEveryLaterList) {
    auto store = open();
    for (const auto& [text, engine] : {std::pair<std::string, std::string>{"\xC3", "e"}, {"ok", "\xFF"}}) {
        auto id = history_add(store, text, engine, 1.0F, 1);
        ASSERT_FALSE(id.has_value());
        EXPECT_EQ(core_error_display(id.error()), "error de historial: no se pudo guardar: text is not valid UTF-8");
    }
    EXPECT_TRUE(recent(store).empty());
}

TEST_F(HistoryStoreTest, WaitsForAnotherWriterInsteadOfFailing) {
    auto store = open();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
    UniqueCPtr<sqlite3, sqlite3_close_v2> guard{other};
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN EXCLUSIVE; INSERT INTO dictations (text, engine, audio_secs, created_at) "
                           "VALUES ('de otro', 'e', 1.0, 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Taken before the other connection's pause begins: its commit comes 300 ms after this at
    // the earliest, however the threads are scheduled.
    const auto start = std::chrono::steady_clock::now();
    std::thread releaser([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto id = history_add(store, "mía", "e", 1.0F, 2);
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    ASSERT_TRUE(id.has_value()) << core_error_display(id.error());
    EXPECT_EQ(**id, 2);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace sonvar
