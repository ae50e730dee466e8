/*
 * Builds compact JSON by appending to one string, with no document tree in between. Record writers
 * emit fixed keys as literals and send text and floats through helpers that do the escaping and
 * number layout.
 */
#include "app/commands/json_reply.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/settings.h"
#include "core/utf8.h"

namespace sonvar {

void append_json_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest round-trip digits come from to_chars; only the layout is ours.
    char buffer[32];
    // Scientific form has a fixed shape to take apart: 12.96 becomes 1.296e+01, so the digits are
    // 1296 and the exponent is 1. Then kk is 2 and k is -2.
    const auto result = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (!text.empty() && text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // atoi reads +01 as 1 and -07 as -7; the copy supplies the terminating null that the view
    // lacks.
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
    const int k = kk - length;    // |value| = digits × 10^k
    const auto count = [](int n) { return static_cast<std::size_t>(n); };

    // Whole numbers: 1500 has digits 15, kk 4 and k 2, giving 1500.0. Zero has kk 1 and k 0,
    // giving 0.0.
    if (k >= 0 && kk <= 13) {
        out += digits;
        out.append(count(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        // The point falls inside the digits: with kk 2, 1296 splits into 12 and 96.
        out.append(digits, 0, count(kk));
        out += '.';
        out.append(digits, count(kk));
    } else if (kk > -6 && kk <= 0) {
        // 0.000001 has kk -5, so five zeros go before the 1.
        out += "0.";
        out.append(count(-kk), '0');
        out += digits;
    } else {
        // Reached from 1e13 up, where kk is 14, and below 1e-6. A single digit gets no point:
        // 1e13.
        out += digits.front();
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
    }
}

std::string json_f32(float value) {
    std::string out;
    append_json_f32(out, value);
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    if (is_valid_utf8(text)) {
        append_json_string(out, text);
    } else {
        append_json_string(out, utf8_lossy(text));
    }
    return out;
}

std::string download_progress_json(std::string_view model_id, std::uint64_t downloaded, std::uint64_t total) {
    std::string out = "{\"model_id\":" + json_string(model_id);
    fmt::format_to(std::back_inserter(out), ",\"downloaded\":{},\"total\":{}}}", downloaded, total);
    return out;
}

std::string history_entries_json(const std::vector<HistoryEntry>& entries) {
    std::string out = "[";
    for (const auto& e : entries) {
        // The opening bracket is already there, so a longer string means an entry precedes this
        // one; no entries give [].
        if (out.size() > 1) out += ',';
        fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"text\":", e.id);
        append_json_string(out, e.text);
        out += ",\"engine\":";
        append_json_string(out, e.engine);
        out += ",\"audio_secs\":";
        append_json_f32(out, e.audio_secs);
        fmt::format_to(std::back_inserter(out), ",\"created_at\":{}}}", e.created_at);
    }
    out += ']';
    return out;
}

std::string model_catalog_json() {
    std::string out = "[";
    for (const auto& m : MODEL_CATALOG) {
        if (out.size() > 1) out += ',';
        out += "{\"id\":";
        append_json_string(out, m.id);
        out += ",\"display_name\":";
        append_json_string(out, m.display_name);
        out += ",\"file_name\":";
        append_json_string(out, m.file_name);
        fmt::format_to(std::back_inserter(out), ",\"size_mb\":{},\"min_ram_gb\":{},\"sha256\":", m.size_mb, m.min_ram_gb);
        append_json_string(out, m.sha256);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace sonvar
