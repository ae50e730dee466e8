// Fuzzes the shortcut parser, which reads the settings file's and the settings page's text.
// Nothing may crash, and a shortcut it accepts, written in its canonical spelling, reads back as
// the same shortcut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/shortcut/accelerator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = sonvar::parse_accelerator(text);
    if (!parsed) {
        return 0;
    }
    const auto again = sonvar::parse_accelerator(sonvar::accelerator_text(*parsed));
    if (!again || *again != *parsed) {
        std::abort();
    }
    return 0;
}
