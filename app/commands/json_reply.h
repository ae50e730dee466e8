// Compact JSON replies written straight from the records, members in field order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/model_catalog.h"
#include "core/history/history_store.h"

namespace sonvar {

// A 32-bit float as the shortest decimal that reads back as the same float, laid out the way
// JSON writers of the Ryu family do: 0.0, 0.1, 2.3, 3.0, 12.96, 0.000001, 1e-7, 1.5e20; "null"
// when not finite.
void append_json_f32(std::string& out, float value);
[[nodiscard]] std::string json_f32(float value);

// [{"id":..,"text":..,"engine":..,"audio_secs":..,"created_at":..},...]
[[nodiscard]] std::string history_entries_json(const std::vector<HistoryEntry>& entries);

// [{"id":..,"display_name":..,"file_name":..,"size_mb":..,"min_ram_gb":..,"sha256":..},...]
[[nodiscard]] std::string model_catalog_json();

// A JSON string literal; ill-formed UTF-8 becomes U+FFFD, so the result is always valid JSON.
[[nodiscard]] std::string json_string(std::string_view text);

// {"model_id":..,"downloaded":..,"total":..}: the payload of "model_download_progress".
[[nodiscard]] std::string download_progress_json(std::string_view model_id, std::uint64_t downloaded,
                                                 std::uint64_t total);

}  // namespace sonvar
