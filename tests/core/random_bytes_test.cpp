// The kernel's random bytes where getrandom is refused: each case runs in a child process that a
// seccomp filter keeps from getrandom, in a mount namespace of its own where /dev/urandom may be
// /dev/null (a source that ends at once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

#include "core/random_bytes.h"

namespace sonvar::test {
namespace {

// Makes getrandom fail with `error` for this thread and the processes it starts.
bool refuse_getrandom(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Puts /dev/null over /dev/urandom in a mount namespace of this process's own.
bool break_urandom() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) == 0;
}

struct Outcome {
    bool finished = false;  // false: still running when the cap ran out
    std::string said;       // "ok <the bytes>" or "error <text>"
};

// Runs system_random_bytes in a child made as told, and what it answered. A child that has not
// answered after a cap far above any machine's need is stopped: a source that never answers
// must never keep its caller waiting.
Outcome draw_in_child(int getrandom_error, bool urandom_broken) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string said;
        if (urandom_broken && !break_urandom()) {
            said = "setup: cannot bind /dev/null over /dev/urandom";
        } else if (getrandom_error != 0 && !refuse_getrandom(getrandom_error)) {
            said = "setup: cannot install the seccomp filter";
        } else {
            std::array<std::byte, 16> bytes{};
            const auto got = system_random_bytes(bytes);
            if (got) {
                said = "ok ";
                for (const std::byte b : bytes) said += std::to_string(static_cast<int>(b)) + ".";
            } else {
                said = "error " + got.error();
            }
        }
        (void)!::write(pipe_fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Outcome outcome;
    pollfd readable{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, 120'000) == 1) {
        std::array<char, 512> buffer{};
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0;)
            outcome.said.append(buffer.data(), static_cast<std::size_t>(n));
        outcome.finished = true;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pipe_fds[0]);
    return outcome;
}

TEST(SystemRandomBytes, AnswersFromAnotherSourceOrWithTheErrorNeverWaiting) {
    struct Case {
        const char* name;
        int getrandom_error;  // 0: getrandom works
        bool urandom_broken;
        const char* expected;  // what the answer starts with
    };
    const Case cases[] = {
        {"getrandom", 0, false, "ok "},
        {"old_kernel_without_getrandom", ENOSYS, false, "ok "},
        {"seccomp_refuses_getrandom", EPERM, false, "ok "},
        {"no_source_at_all", EPERM, true, "error getrandom: Operation not permitted; /dev/urandom: Input/output error"},
        {"getrandom_left_to_work_alone", 0, true, "ok "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome first = draw_in_child(c.getrandom_error, c.urandom_broken);
        ASSERT_TRUE(first.finished) << "system_random_bytes never returned";
        EXPECT_THAT(first.said, ::testing::StartsWith(c.expected));
        if (first.said.starts_with("ok ")) {
            EXPECT_NE(first.said, draw_in_child(c.getrandom_error, c.urandom_broken).said) << "the same bytes twice";
        }
    }
}

}  // namespace
}  // namespace sonvar::test
