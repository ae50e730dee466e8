// The access list the program is built with, asked as the shell asks it on every built-in call:
// which window may call which of the shell's commands, from a page of ours or from elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_config/app_context.h"

namespace sonvar::test {
namespace {

class AccessListTest : public ::testing::Test {
protected:
    const AppContext context_ = generate_context(AssetTable::packed());
    const CommandAccessList& access_ = context_.access;
};

const std::vector<std::string> kEventCommands{"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                              "plugin:event|emit_to"};

// The login item and the global shortcuts are the native side's: no page reaches them.
const std::vector<std::string> kNativeOnly{"plugin:autostart|enable",
                                           "plugin:autostart|disable",
                                           "plugin:autostart|is_enabled",
                                           "plugin:global-shortcut|register",
                                           "plugin:global-shortcut|unregister",
                                           "plugin:global-shortcut|unregister_all",
                                           "plugin:global-shortcut|is_registered"};

// Labels that are neither window, though some look like them.
const std::vector<std::string> kOtherWindows{"other", "", "Main", "HUD", "main2", "xhud", "main*", "*", "main hud"};

TEST_F(AccessListTest, BothWindowsUseTheEventModuleFromOurPagesOnly) {
    for (const auto& cmd : kEventCommands) {
        for (const char* window : {"main", "hud"}) {
            EXPECT_TRUE(access_.allows(cmd, window, true)) << cmd << " from " << window;
            EXPECT_FALSE(access_.allows(cmd, window, false)) << cmd << " from a page of elsewhere in " << window;
        }
        for (const auto& window : kOtherWindows) {
            EXPECT_FALSE(access_.allows(cmd, window, true)) << cmd << " from window '" << window << "'";
        }
    }
}

TEST_F(AccessListTest, NoWindowReachesTheLoginItemTheShortcutsOrAnotherModule) {
    std::vector<std::string> refused = kNativeOnly;
    // Commands of the shell's other modules and names that only resemble a granted one.
    refused.insert(refused.end(), {"plugin:window|title", "plugin:tray|new", "plugin:event|listen ",
                                   "plugin:event|LISTEN", "plugin:event|", "event|listen", "plugin:event|*", "*"});
    std::vector<std::string> windows = kOtherWindows;
    windows.insert(windows.end(), {"main", "hud"});
    for (const auto& cmd : refused) {
        for (const auto& window : windows) {
            for (const bool local : {true, false}) {
                EXPECT_FALSE(access_.allows(cmd, window, local))
                    << cmd << " from window '" << window << "'" << (local ? "" : ", a page of elsewhere");
            }
        }
    }
}

}  // namespace
}  // namespace sonvar::test
