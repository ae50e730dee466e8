// The settings page in the app's own window when settings.json cannot be written: the data folder
// is a small tmpfs (mounted in the case's own namespace), filled up while the page is shown. A
// change and a shortcut captured from real key presses are refused by their commands, and the page
// shows the values the file still holds.
#include <fcntl.h>
#include <sys/stat.h>

#include "tests/app/pages/main_page_fixture.h"

#include "app/shell/glib_app_handle.h"
#include "app/state/app_state.h"
#include "core/log.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/run_process.h"
#include "tests/fixtures/small_filesystem.h"

namespace sonvar::test {
namespace {

using ::testing::HasSubstr;

std::int64_t modified_ns(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

TEST_F(MainPageOnTheRig, OnAFullDiskTheSettingsPageKeepsWhatTheFileHolds) {
    ASSERT_TRUE(in_private_mount_namespace()) << in_private_mount_namespace().error();
    SmallFilesystem disk(dir_.path(), 16U << 20U);
    ASSERT_TRUE(disk.mounted()) << disk.mounted().error();
    place_model();
    write_settings({{"hotkey", "Control+Shift+Space"}, {"insert_mode", "Paste"}});
    LogCapture log;
    start();
    wait_for_text("Listo para dictar");
    js("await click('Ajustes'); await until('the settings', () => select('Modo de inserción'));");
    const std::string file_before = read_file(dir_ / "settings.json");
    const std::int64_t written_before = modified_ns(dir_ / "settings.json");
    ASSERT_TRUE(disk.fill());

    const auto shown = js(R"JS(
      const s = select('Modo de inserción');
      s.value = 'Type';
      s.dispatchEvent(new Event('change', { bubbles: true }));
      await until('the old value back', () => select('Modo de inserción').value === 'Paste');
      return select('Modo de inserción').value;
    )JS");
    EXPECT_EQ(shown, "Paste");
    EXPECT_THAT(log.text(), HasSubstr("ERROR sonvar_voice_lib::state: no se pudieron guardar los ajustes: No space "
                                      "left on device"))
        << "the page's change reached the command";
    EXPECT_EQ(desktop_->app()->state().clone_settings().insert_mode, InsertMode::Paste);

    // A new shortcut, pressed on the keyboard under two layouts.
    const std::string display = std::getenv("DISPLAY");
    for (const char* layout : {"us", "es"}) {
        SCOPED_TRACE(layout);
        ASSERT_EQ(run_process({"setxkbmap", "-display", display, layout}).exit_code, 0);
        const auto before = js(R"JS(
          const box = () => button('Cambiar atajo').previousElementSibling.textContent;
          const shown = box();
          await click('Cambiar atajo');
          await until('capture', () => hasText('Presioná la combinación…'));
          return shown;
        )JS");
        focus_main_window();
        EXPECT_EQ(run_process({"xdotool", "key", "ctrl+alt+k"}).exit_code, 0);
        const auto after = js(R"JS(
          await until('the error', () => hasText('No se pudo cambiar el atajo.'));
          return button('Cambiar atajo').previousElementSibling.textContent;
        )JS");
        EXPECT_EQ(after, before) << "the editor shows the shortcut that is kept";
        EXPECT_EQ(desktop_->app()->state().clone_settings().hotkey, "Control+Shift+Space");
        EXPECT_TRUE(grabbed_by_someone_else("space", ControlMask | ShiftMask)) << "the old shortcut is held again";
        EXPECT_FALSE(grabbed_by_someone_else("k", ControlMask | Mod1Mask)) << "the new one is let go";
    }
    (void)run_process({"setxkbmap", "-display", display, "us"});

    EXPECT_EQ(read_file(dir_ / "settings.json"), file_before);
    EXPECT_EQ(modified_ns(dir_ / "settings.json"), written_before);
    stop();
}

}  // namespace
}  // namespace sonvar::test
