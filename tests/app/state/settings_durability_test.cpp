// A save of settings.json that returns has put the file on the disk: a power cut right after it
// keeps the new file under its name. Checked on a real ext4 disk image whose bytes the test reads
// (tests/fixtures/disk_image.h), where only what is synced reaches the image.
#include <gtest/gtest.h>

#include <fstream>

#include "app/state/app_state.h"
#include "core/settings.h"
#include "tests/fixtures/disk_image.h"

namespace sonvar::test {
namespace {

CoreSettings with_device(const std::string& device) {
    CoreSettings s = core_settings_default();
    s.mic_device = device;
    return s;
}

TEST(SettingsDurability, ASavedFileIsOnTheDiskUnderItsName) {
    struct Case {
        const char* name;
        // Left in the data folder before the save.
        std::optional<CoreSettings> saved_before;
        std::optional<std::string> stale_temporary;  // a save cut before its rename
    };
    const Case cases[] = {
        {"into_an_empty_folder", std::nullopt, std::nullopt},
        {"over_a_saved_file", with_device("durable-before"), std::nullopt},
        {"past_a_cut_save", with_device("durable-before"), R"({"hotkey":"F")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiskImage disk;
        ASSERT_TRUE(disk.mounted()) << disk.mounted().error();
        if (c.saved_before) {
            ASSERT_TRUE(save_settings(disk.path(), *c.saved_before).has_value());
        }
        if (c.stale_temporary) std::ofstream(disk.path() / "settings.json.tmp") << *c.stale_temporary;

        const CoreSettings saved = with_device("durable-after");
        ASSERT_TRUE(save_settings(disk.path(), saved).has_value());

        EXPECT_TRUE(disk.holds(write_settings_pretty(saved))) << "the file's bytes are not on the disk";
        EXPECT_TRUE(disk.holds(ext4_file_entry("settings.json"))) << "the name is not on the disk";
    }
}

}  // namespace
}  // namespace sonvar::test
