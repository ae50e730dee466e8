// The log line a lost X connection leaves, from a client of a private Xvfb that the case ends
// under it, with errno left at what an earlier, unrelated call set (as a failed file lookup
// leaves it on the main thread).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "platform/display/x_connection_loss.h"
#include "tests/fixtures/private_x_server.h"

namespace sonvar::test {
namespace {

using ::testing::HasSubstr;

constexpr int kPreviousHandlerStatus = 7;

// Stands in for GDK's handler, which ends the process.
int previous_handler(Display*) { std::_Exit(kPreviousHandlerStatus); }

struct Lost {
    int status = -1;  // the client's exit status, -1 when it did not exit normally
    std::string log;
};

// A client that connects, logs lost connections, waits until the server has ended under
// `signal`, sets errno to `stale_errno` and makes a round trip.
Lost client_of_ended_server(PrivateXServer& x, int signal, int stale_errno) {
    int out[2], ready[2], go[2];
    if (::pipe(out) != 0 || ::pipe(ready) != 0 || ::pipe(go) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_IGN);
        ::close(out[0]), ::close(ready[0]), ::close(go[1]);
        Display* display = XOpenDisplay(x.name().c_str());
        if (display == nullptr) std::_Exit(3);
        XSetIOErrorHandler(&previous_handler);
        install_x_connection_loss_log();
        log_install(LogFilter::fallback(), false, ::fdopen(out[1], "w"));
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) std::_Exit(4);
        errno = stale_errno;
        XSync(display, False);
        std::_Exit(5);  // the round trip must not come back
    }
    ::close(out[1]), ::close(ready[1]), ::close(go[0]);
    char c = 0;
    if (pid > 0 && ::read(ready[0], &c, 1) == 1) {
        x.end(signal);
        (void)::write(go[1], &c, 1);
    }
    ::close(ready[0]), ::close(go[1]);
    Lost lost;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) lost.log.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) lost.status = WEXITSTATUS(status);
    return lost;
}

TEST(XConnectionLoss, SaysTheServerEndedWhateverErrnoHolds) {
    struct Case {
        const char* name;
        int signal;
        int stale_errno;
    };
    const Case cases[] = {
        {"killed, errno from a missing file", SIGKILL, ENOENT},
        {"shut down, errno from a missing file", SIGTERM, ENOENT},
        {"shut down, errno from a bad argument", SIGTERM, EINVAL},
        {"shut down, no errno", SIGTERM, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateXServer x;
        ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
        const Lost lost = client_of_ended_server(x, c.signal, c.stale_errno);
        EXPECT_EQ(lost.status, kPreviousHandlerStatus) << "the handler before ours ends the process\n" << lost.log;
        EXPECT_THAT(lost.log, HasSubstr("ERROR sonvar_voice_lib: se perdió la conexión con el servidor X " + x.name() +
                                        ": el servidor terminó o cerró la conexión; Sonvar Voice termina\n"));
    }
}

}  // namespace
}  // namespace sonvar::test
