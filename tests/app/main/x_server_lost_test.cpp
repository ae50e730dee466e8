// The X server goes away under the running sonvar-voice program (a private Xvfb of the case's
// own, ended two ways): the program ends with status 1 and its log says why in one error line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/app/main/program_rig.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An Xvfb on a display number it picks itself (-displayfd), apart from the rig's displays.
class PrivateXServer {
public:
    PrivateXServer() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen",  "0",
                              "1280x800x24", "-nolisten",  "tcp", "-noreset", nullptr};
        const bool spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (!spawned) pid_ = 0;
        // The number arrives once the server accepts connections; the pipe ends if it fails.
        std::string number;
        char c = 0;
        while (::read(ends[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(ends[0]);
        if (pid_ != 0 && !number.empty()) name_ = ":" + number;
    }
    ~PrivateXServer() { end(SIGKILL); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // ":N", or empty when the server did not start.
    [[nodiscard]] const std::string& name() const { return name_; }

    void end(int signal) {
        if (pid_ == 0) return;
        ::kill(pid_, signal);
        (void)::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    std::string name_;
};

TEST(XServerLost, TheProgramEndsWithStatusOneAndSaysWhyInItsLog) {
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"killed", SIGKILL}, {"shut_down", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        use_home_for_the_program(home.path());
        PrivateXServer x;
        ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", x.name().c_str(), 1);
        Program program(home / "program.log");
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(wait_for([&] { return visible_main_windows().size() == 1 || !program.running(); }, kStartLimit))
            << program.output();
        ASSERT_TRUE(program.running()) << program.output();

        x.end(c.signal);
        EXPECT_EQ(program.wait_exit(60s), 1) << program.output();
        const std::string out = program.output();
        const std::string line = "ERROR sonvar_voice_lib: se perdió la conexión con el servidor X " + x.name() +
                                 ": el servidor terminó o cerró la conexión; Sonvar Voice termina\n";
        EXPECT_THAT(out, HasSubstr(line));
        EXPECT_EQ(out.find("servidor X"), out.rfind("servidor X")) << "one line:\n" << out;
    }
}

}  // namespace
}  // namespace sonvar::test
