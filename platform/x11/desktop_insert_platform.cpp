#include "platform/x11/desktop_insert_platform.h"

#include <string>
#include <utility>

#include <gdk/gdk.h>

#include "platform/x11/desktop_clipboard.h"
#include "platform/x11/main_loop_sleep.h"
#include "platform/x11/xtest_probe.h"
#include "platform/x11/xtest_synthesizer.h"

namespace sonvar {

DesktopInsertPlatform::DesktopInsertPlatform(ShortcutKeys shortcut_keys) : shortcut_keys_(std::move(shortcut_keys)) {}

ServiceResult<std::unique_ptr<Clipboard>> DesktopInsertPlatform::open_clipboard() { return open_desktop_clipboard(); }

ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> DesktopInsertPlatform::create_synthesizer() {
    std::string display_name;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
        display_name = gdk_display_get_name(display);
    }
    return create_xtest_synthesizer(display_name, sleep_pumping_main_loop, lent_spare_keys_, shortcut_keys_);
}

bool DesktopInsertPlatform::keystrokes_permitted() { return display_offers_xtest(); }

void DesktopInsertPlatform::sleep(std::chrono::milliseconds duration) { sleep_pumping_main_loop(duration); }

}  // namespace sonvar
