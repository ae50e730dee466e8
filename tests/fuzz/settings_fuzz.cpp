// Fuzzes both settings readers with the same bytes: the text reader on them, the parsed-value
// reader on nlohmann's reading of them. Neither may crash; a text the text reader accepts reads
// the same through the parsed value, and the record it gives, written out in either form, reads
// back as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto from_text = sonvar::read_settings_text(text);
    if (from_text) {
        for (const auto& written :
             {sonvar::write_settings_pretty(*from_text), sonvar::write_settings_compact(*from_text)}) {
            const auto again = sonvar::read_settings_text(written);
            if (!again || *again != *from_text) {
                std::abort();
            }
        }
    }
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return 0;
    }
    const auto from_value = sonvar::read_settings_value(parsed);
    if (from_text && (!from_value || *from_value != *from_text)) {
        std::abort();
    }
    return 0;
}
