// The X server goes away under the running sonvar-voice program (a private Xvfb of the case's
// own, ended two ways): the program ends with status 1 and its log says why in one error line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "tests/app/main/program_rig.h"
#include "tests/fixtures/private_x_server.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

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
