// Text insertion's platform on an X11 desktop: the GTK clipboard, XTEST keystrokes on GTK's
// display, and waits that keep the GTK main loop running. Main thread only.
#pragma once

#include "core/insert/insert_platform.h"
#include "platform/x11/xtest_synthesizer.h"

namespace sonvar {

class DesktopInsertPlatform final : public InsertPlatform {
public:
    DesktopInsertPlatform() = default;
    // Typing keeps off the keys the dictation shortcut grabs, asked each time it starts.
    explicit DesktopInsertPlatform(ShortcutKeys shortcut_keys);
    ~DesktopInsertPlatform() override = default;
    DesktopInsertPlatform(const DesktopInsertPlatform&) = delete;
    DesktopInsertPlatform& operator=(const DesktopInsertPlatform&) = delete;

    [[nodiscard]] ServiceResult<std::unique_ptr<Clipboard>> open_clipboard() override;
    // On the display GTK uses; $DISPLAY when GTK has none open.
    [[nodiscard]] ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> create_synthesizer() override;
    // The XTEST extension on GTK's display ($DISPLAY when GTK has none open).
    [[nodiscard]] bool keystrokes_permitted() override;
    void sleep(std::chrono::milliseconds duration) override;

private:
    // The spare keys typing left bound for lagging targets, given back when the platform goes.
    LentSpareKeys lent_spare_keys_;
    ShortcutKeys shortcut_keys_;  // empty: no shortcut
};

}  // namespace sonvar
