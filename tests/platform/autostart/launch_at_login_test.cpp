// The XDG autostart entry, checked by the freedesktop tools: desktop-file-validate reads it, and
// GIO's launcher (what a desktop session uses) starts what its Exec line names.
#include "platform/autostart/launch_at_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/fixtures/run_process.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Autostart : public ::testing::Test {
protected:
    // A program at `path` that leaves the marker file when it runs.
    void make_program(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\necho ran > '" << marker().string() << "'\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    [[nodiscard]] std::filesystem::path marker() const { return work_ / "ran"; }
    bool wait_for_marker() {
        for (int i = 0; i < 3000 && !std::filesystem::exists(marker()); ++i) std::this_thread::sleep_for(10ms);
        return std::filesystem::exists(marker());
    }

    test::TempDir config_;
    test::TempDir work_;
    test::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().string()};
};

TEST_F(Autostart, EnabledItIsAValidEntryThatStartsTheProgramWhateverItsPath) {
    const std::vector<std::string> folders = {"plain",         "Sonvar Voice", "dollar $HOME and `tick`",
                                              "quote \" here", "back\\slash",  "percent %u %%",
                                              "ñandú ünïcode", "semi;colon=eq"};
    for (const auto& folder : folders) {
        std::filesystem::remove(marker());
        const auto program = work_ / folder / "sonvar voice";
        make_program(program);
        XdgAutostart autostart("Sonvar Voice", program);
        ASSERT_TRUE(autostart.enable().has_value()) << folder;

        const auto entry = config_ / "autostart" / "Sonvar Voice.desktop";
        ASSERT_EQ(autostart.entry_path(), entry);
        ASSERT_TRUE(std::filesystem::exists(entry)) << folder;
        EXPECT_THAT(read_file(entry), HasSubstr("\nName=Sonvar Voice\n"));
        const auto validated = test::run_process({"desktop-file-validate", entry.string()});
        EXPECT_EQ(validated.exit_code, 0) << folder << "\n" << validated.out << validated.err;
        EXPECT_EQ(validated.out + validated.err, "") << folder;

        // GIO checks that the program exists before it undoes the "%%" escapes of the Exec line,
        // so it cannot load an entry whose path holds a '%' (the escape is the standard's).
        if (folder.find('%') != std::string::npos) {
            EXPECT_THAT(read_file(entry), HasSubstr("percent %%u %%%%"));
            continue;
        }
        const auto launched = test::run_process({"gio", "launch", entry.string()});
        EXPECT_EQ(launched.exit_code, 0) << folder << "\n" << launched.err;
        EXPECT_TRUE(wait_for_marker()) << folder << "\n" << read_file(entry);
        EXPECT_EQ(autostart.is_enabled(), true);
    }
}

TEST_F(Autostart, DisabledTheFileIsGoneAndDisablingTwiceIsFine) {
    XdgAutostart autostart("Sonvar Voice", "/usr/bin/sonvar-voice");
    EXPECT_TRUE(autostart.disable().has_value());  // nothing there yet
    ASSERT_TRUE(autostart.enable().has_value());
    ASSERT_TRUE(autostart.enable().has_value());  // again: replaced, not duplicated
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_ / "autostart"), {}), 1);
    EXPECT_TRUE(autostart.disable().has_value());
    EXPECT_FALSE(std::filesystem::exists(config_ / "autostart" / "Sonvar Voice.desktop"));
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable().has_value());
}

TEST_F(Autostart, TheFolderFollowsXdgConfigHomeAndFallsBackToTheHome) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    struct Case {
        std::optional<std::string> config_home;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {config_.path().string(), config_ / "autostart"},
        {std::nullopt, home / ".config" / "autostart"},
        {"", home / ".config" / "autostart"},
        {"relative/dir", home / ".config" / "autostart"},  // only absolute paths count
    };
    for (const auto& c : cases) {
        test::ScopedEnv env("XDG_CONFIG_HOME", c.config_home);
        EXPECT_EQ(autostart_directory(), c.expected) << c.config_home.value_or("<unset>");
    }
}

TEST_F(Autostart, APathNoExecLineCanCarryIsRefusedAndWritesNothing) {
    for (const std::string& path : {std::string("/opt/a\nb/sonvar"), std::string("/opt/\xff/sonvar")}) {
        XdgAutostart autostart("Sonvar Voice", path);
        EXPECT_FALSE(autostart.enable().has_value());
        EXPECT_FALSE(std::filesystem::exists(config_ / "autostart" / "Sonvar Voice.desktop"));
    }
}

TEST_F(Autostart, AnUnwritableFolderIsAnError) {
    std::filesystem::create_directories(config_.path());
    std::ofstream(config_ / "autostart") << "a file where the folder should be";
    XdgAutostart autostart("Sonvar Voice", "/usr/bin/sonvar-voice");
    const auto enabled = autostart.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_THAT(enabled.error(), HasSubstr("autostart"));
}

TEST(CurrentExecutable, IsTheCanonicalPathOfThisProgram) {
    const auto path = current_executable();
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(*path, std::filesystem::canonical(*path));
    EXPECT_EQ(path->filename(), "platform_autostart_test");
}

}  // namespace
}  // namespace sonvar
