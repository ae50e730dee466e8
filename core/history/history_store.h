// The dictation history: one SQLite file (history.db) with the single table `dictations`.
//
//   auto store = history_open(path, settings.history_enabled);   // or ":memory:"
//   history_add(*store, text, engine, clip.seconds(), now_ms);   // no id while disabled
//   auto rows = history_recent(*store, 50);                      // newest first
//
// Not thread-safe by itself: the connection is opened without SQLite's own mutex, so every call
// must hold the one lock that owns the store. The store may move between threads under that lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "core/error.h"
#include "core/unique_c_ptr.h"

namespace sonvar {

struct HistoryStore {
    UniqueCPtr<sqlite3, sqlite3_close_v2> conn;
    // When false, history_add writes nothing; listing and deleting still work.
    bool enabled = true;
};

// One stored dictation, fields in the order of the list statement's columns.
struct HistoryEntry {
    std::int64_t id = 0;
    std::string text;
    std::string engine;
    float audio_secs = 0.0F;
    std::int64_t created_at = 0;  // milliseconds since the Unix epoch

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// Opens (creating when missing) the database at `path`, or a private one for ":memory:", and
// creates the table if it is not there. Errors: History "no se pudo abrir el historial: {}",
// "no se pudo crear la tabla: {}".
[[nodiscard]] CoreResult<HistoryStore> history_open(std::string_view path, bool enabled);

// Stores one dictation; returns its row id, or no id when the store is disabled. Text and
// engine must be UTF-8. Error: History "no se pudo guardar: {}".
[[nodiscard]] CoreResult<std::optional<std::int64_t>> history_add(HistoryStore& store, std::string_view text,
                                                                  std::string_view engine, float audio_secs,
                                                                  std::int64_t created_at);

// At most `limit` rows, newest first (created_at, then id, both descending). Errors: History
// "consulta inválida: {}", "lectura fallida: {}", "fila ilegible: {}"; one unreadable row fails
// the whole list.
[[nodiscard]] CoreResult<std::vector<HistoryEntry>> history_recent(HistoryStore& store, std::uint32_t limit);

// Deletes one row; an id that is not there is no error. Error: History "no se pudo borrar: {}".
[[nodiscard]] CoreResult<void> history_remove(HistoryStore& store, std::int64_t id);

// Deletes every row; ids are never reused afterwards. Error: History "no se pudo vaciar: {}".
[[nodiscard]] CoreResult<void> history_remove_all(HistoryStore& store);

// Maps the current row of the list statement. Error: History "fila ilegible: {}" when a column
// holds another storage class than the table declares (a row written by another program).
[[nodiscard]] CoreResult<HistoryEntry> history_row(sqlite3_stmt* row);

}  // namespace sonvar
