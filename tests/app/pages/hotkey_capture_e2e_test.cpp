// The shortcut captured in the settings page of the real application on the rig: keys pressed
// from outside (xdotool, XTest by keycode) into the app's own web view, what settings.json then
// holds, what the X server holds, and a dictation held with the captured shortcut. The web view
// reports the Super key as code "OSLeft" with metaKey false, even on the key pressed with it.
#include <X11/keysym.h>

#include "app/dictation/phases.h"
#include "tests/app/pages/main_page_fixture.h"
#include "tests/platform/x11/physical_keys.h"

namespace sonvar::test {
namespace {

class HotkeyCapture : public MainPageOnTheRig {
protected:
    void open_settings() {
        place_model();
        write_settings({{"hotkey", "Control+Shift+Space"}});
        start();
        wait_for_text("Listo para dictar");
        js("await click('Ajustes'); await until('the settings', () => select('Modo de inserción'));");
    }

    // Starts a capture with the main window holding the keyboard focus, as after a click.
    void begin_capture() {
        js("await click('Cambiar atajo'); await until('capture', () => hasText('Presioná la combinación…'));");
        focus_main_window();
    }

    // The page has saved the capture; the text it stored.
    std::string saved() {
        wait_for_text("Atajo guardado");
        return stored_settings().value("hotkey", "");
    }

    // On the home page, holds `keys` down until the page shows a recording, then lets go of them:
    // the dictation the shortcut starts must end with the release, not before. The home page
    // subscribes to the phases before it asks for the settings, and the app answers in order: once
    // it shows the stored shortcut (`shown`), no phase can pass it by.
    void dictate(const std::string& shown, const std::vector<KeyCode>& keys) {
        js("await click('Inicio'); await until('home', () => [...document.querySelectorAll('strong')].some((s) => "
           "s.textContent === " +
           nlohmann::json(shown).dump() + "));");
        hold_keys(keys);
        ASSERT_TRUE(pump_until([] { return KEY_HELD.load() && BUSY.load(); }, 30s)) << "the press did not start it";
        wait_for_text("Escuchando…");
        EXPECT_TRUE(KEY_HELD.load()) << "the recording ended while the keys were still down";
        let_go_keys(keys);
        ASSERT_TRUE(pump_until([] { return !KEY_HELD.load(); }, 30s)) << "the release never arrived";
        js("await until('the end of the recording', () => !hasText('Escuchando…'));");
        ASSERT_TRUE(pump_until([] { return !BUSY.load(); }, 60s)) << "the dictation did not end";
    }
};

TEST_F(HotkeyCapture, SuperJByRealKeysIsSavedRegisteredAndHoldsADictation) {
    open_settings();
    // No key left down by an earlier program on the display may add itself to the chords.
    ASSERT_EQ(std::system("xdotool keyup super shift ctrl alt j"), 0);

    // Shift first, then Super: the Super key's own key-down is a modifier, not the shortcut's key.
    begin_capture();
    ASSERT_EQ(std::system("xdotool keydown shift keydown super keydown j keyup j keyup super keyup shift"), 0);
    EXPECT_EQ(saved(), "Shift+Super+KeyJ");
    EXPECT_TRUE(held_by_another_client(keycode::kKeyJ, ShiftMask | Mod4Mask));

    begin_capture();
    ASSERT_EQ(std::system("xdotool key super+j"), 0);
    EXPECT_EQ(saved(), "Super+KeyJ");
    EXPECT_TRUE(js("return hasText('Super + J');").get<bool>());
    EXPECT_TRUE(held_by_another_client(keycode::kKeyJ, Mod4Mask)) << "the X server does not hold Super+J";
    EXPECT_FALSE(held_by_another_client(keycode::kKeyJ, ShiftMask | Mod4Mask)) << "the previous shortcut is still held";
    EXPECT_FALSE(held_by_another_client(keycode::kSpace, ControlMask | ShiftMask)) << "the first one is still held";

    dictate("Super + J", {keycode_typing(XK_Super_L), keycode::kKeyJ});
}

// The page stores the key by its place (the `code`), whatever the layout makes it type, and the
// app grabs that same key: under fr the key in the US Q place types "a", under de the one in the
// US Z place types "y". The layout also changes while the app runs.
TEST_F(HotkeyCapture, UnderOtherLayoutsTheKeyPressedIsTheKeyStoredAndGrabbed) {
    const ScopedKeyboardLayout french("fr");
    open_settings();

    begin_capture();
    press_chord({keycode::kControlLeft, keycode::kAltLeft, keycode::kKeyQ});
    EXPECT_EQ(saved(), "Control+Alt+KeyQ");
    EXPECT_TRUE(js("return hasText('Ctrl + Alt + Q');").get<bool>());
    EXPECT_TRUE(held_by_another_client(keycode::kKeyQ, ControlMask | Mod1Mask));
    EXPECT_FALSE(held_by_another_client(keycode_typing(XK_q), ControlMask | Mod1Mask))
        << "the key that types q under fr is grabbed";
    dictate("Ctrl + Alt + Q", {keycode::kControlLeft, keycode::kAltLeft, keycode::kKeyQ});

    const ScopedKeyboardLayout german("de");
    js("await click('Ajustes'); await until('the settings', () => select('Modo de inserción'));");
    begin_capture();
    press_chord({keycode::kControlLeft, keycode::kAltLeft, keycode::kKeyZ});
    EXPECT_EQ(saved(), "Control+Alt+KeyZ");
    EXPECT_TRUE(held_by_another_client(keycode::kKeyZ, ControlMask | Mod1Mask));
    EXPECT_FALSE(held_by_another_client(keycode_typing(XK_z), ControlMask | Mod1Mask))
        << "the key that types z under de is grabbed";
    EXPECT_FALSE(held_by_another_client(keycode::kKeyQ, ControlMask | Mod1Mask)) << "the previous one is still held";
    dictate("Ctrl + Alt + Z", {keycode::kControlLeft, keycode::kAltLeft, keycode::kKeyZ});
}

}  // namespace
}  // namespace sonvar::test
