// What text insertion needs of the desktop: the clipboard, a keystroke synthesizer and a way to
// wait. platform/ implements these on X11; tests may replace them.
//
// Everything here runs on the main thread, one insertion at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonvar {

// A desktop service's result; the error is the service's own description of what went wrong,
// in Spanish, ready to stand in an insertion message.
template <typename T>
using ServiceResult = std::expected<T, std::string>;

// Pixels as 8-bit RGBA, alpha not premultiplied, rows top to bottom, 4 × width bytes per row.
struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

// The clipboard that the desktop shares between applications. Reads report nothing rather
// than an error: a clipboard that cannot be read holds nothing worth keeping.
class Clipboard {
public:
    Clipboard() = default;
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;
    virtual ~Clipboard() = default;

    [[nodiscard]] virtual std::optional<std::string> read_text() = 0;
    [[nodiscard]] virtual std::optional<ClipboardImage> read_image() = 0;
    // Each write replaces everything the clipboard held with that one item.
    [[nodiscard]] virtual ServiceResult<void> write_text(std::string_view text) = 0;
    [[nodiscard]] virtual ServiceResult<void> write_image(const ClipboardImage& image) = 0;
};

// The modifiers that insertion presses itself.
enum class ModifierKey : std::uint8_t { Control };

// One key: a modifier, or the key that produces a character in the current keyboard layout.
using SynthKey = std::variant<ModifierKey, char32_t>;

// Sends synthetic keyboard input to whichever application has the focus. Its events carry
// only the modifiers it holds itself, not keys the user still holds on the keyboard.
class KeystrokeSynthesizer {
public:
    KeystrokeSynthesizer() = default;
    KeystrokeSynthesizer(const KeystrokeSynthesizer&) = delete;
    KeystrokeSynthesizer& operator=(const KeystrokeSynthesizer&) = delete;
    // Releases every key it still holds.
    virtual ~KeystrokeSynthesizer() = default;

    [[nodiscard]] virtual ServiceResult<void> press(SynthKey key) = 0;
    [[nodiscard]] virtual ServiceResult<void> release(SynthKey key) = 0;
    // Press then release.
    [[nodiscard]] virtual ServiceResult<void> click(SynthKey key) = 0;
    // Enters UTF-8 text as keyboard input; an empty text types nothing and succeeds.
    [[nodiscard]] virtual ServiceResult<void> type_text(std::string_view text) = 0;
};

class InsertPlatform {
public:
    InsertPlatform() = default;
    InsertPlatform(const InsertPlatform&) = delete;
    InsertPlatform& operator=(const InsertPlatform&) = delete;
    virtual ~InsertPlatform() = default;

    // Fails when the session offers no clipboard.
    [[nodiscard]] virtual ServiceResult<std::unique_ptr<Clipboard>> open_clipboard() = 0;
    // Fails when synthetic keystrokes cannot reach other applications (the permission).
    [[nodiscard]] virtual ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> create_synthesizer() = 0;
    // Whether synthetic keystrokes can reach other applications now, without making a
    // synthesizer; asks nothing of the user.
    [[nodiscard]] virtual bool keystrokes_permitted() = 0;
    // Waits without starving the desktop's event loop: while a paste is under way, the target
    // application asks this process for the clipboard data it owns.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

}  // namespace sonvar
