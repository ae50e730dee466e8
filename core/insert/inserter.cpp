#include "core/insert/inserter.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/log.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_core::insert";

// Control+V is the paste chord of X11 desktops.
constexpr ModifierKey PASTE_MODIFIER = ModifierKey::Control;
constexpr char32_t kPasteKey = U'v';

using SavedClipboard = std::variant<std::monostate, std::string, ClipboardImage>;

CoreError insert_error(fmt::format_string<const std::string&> message, const std::string& cause) {
    return CoreError::insert(fmt::format(message, cause));
}

CoreError missing_permission(const std::string& cause) {
    return insert_error("sin permiso de Accesibilidad: {}", cause);
}

// Text wins over an image; read failures only mean nothing of that kind is kept.
SavedClipboard save_clipboard(Clipboard& clipboard) {
    if (auto text = clipboard.read_text()) {
        return std::move(*text);
    }
    if (auto image = clipboard.read_image()) {
        return std::move(*image);
    }
    return std::monostate{};
}

void restore_clipboard(Clipboard& clipboard, const SavedClipboard& saved) {
    ServiceResult<void> written;
    if (const auto* text = std::get_if<std::string>(&saved)) {
        written = clipboard.write_text(*text);
    } else if (const auto* image = std::get_if<ClipboardImage>(&saved)) {
        written = clipboard.write_image(*image);
    }
    // Not the user's concern: the dictated text did arrive.
    if (!written) {
        log_debug(kLogTarget, "no se pudo restaurar el portapapeles: {}", written.error());
    }
}

// The synthesizer is dropped on return, which releases Control if a later event failed.
CoreResult<void> send_paste_chord(InsertPlatform& platform) {
    auto synthesizer = platform.create_synthesizer();
    if (!synthesizer) {
        return std::unexpected(missing_permission(synthesizer.error()));
    }
    KeystrokeSynthesizer& keys = **synthesizer;
    ServiceResult<void> sent = keys.press(PASTE_MODIFIER);
    if (sent) {
        sent = keys.click(kPasteKey);
    }
    if (sent) {
        sent = keys.release(PASTE_MODIFIER);
    }
    if (!sent) {
        return std::unexpected(insert_error("no se pudo enviar ⌘V: {}", sent.error()));
    }
    return {};
}

}  // namespace

CoreResult<void> insert_by_paste(InsertPlatform& platform, std::string_view text) {
    auto clipboard = platform.open_clipboard();
    if (!clipboard) {
        return std::unexpected(insert_error("sin acceso al portapapeles: {}", clipboard.error()));
    }
    const SavedClipboard saved = save_clipboard(**clipboard);
    if (auto written = (*clipboard)->write_text(text); !written) {
        return std::unexpected(insert_error("no se pudo escribir el portapapeles: {}", written.error()));
    }
    platform.sleep(PASTE_SETTLE_DELAY);
    CoreResult<void> result = send_paste_chord(platform);
    platform.sleep(PASTE_RESTORE_DELAY);
    restore_clipboard(**clipboard, saved);
    return result;
}

CoreResult<void> insert_by_typing(InsertPlatform& platform, std::string_view text) {
    // Created even for an empty text, so that a missing permission is reported either way.
    auto synthesizer = platform.create_synthesizer();
    if (!synthesizer) {
        return std::unexpected(missing_permission(synthesizer.error()));
    }
    if (auto typed = (*synthesizer)->type_text(text); !typed) {
        return std::unexpected(insert_error("no se pudo teclear el texto: {}", typed.error()));
    }
    return {};
}

}  // namespace sonvar
