/*
 * Starts a child with its three standard streams on pipes, feeds it the input while collecting
 * both outputs, then reaps it. One poll loop drives all three pipes and runs until both outputs
 * reach end of file; only then does waitpid fetch the exit status. Each Pipe closes whatever ends
 * are still open when the function returns or throws.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

extern char** environ;

namespace sonvar::test {
namespace {

// An end of -1 is closed, so close_end can be called again without closing a reused descriptor.
// O_CLOEXEC keeps the original descriptors out of the child; the dup2 copies on 0, 1 and 2 do not
// inherit the flag.
struct Pipe {
    std::array<int, 2> fd{-1, -1};
    Pipe() {
        if (pipe2(fd.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_end(int i) {
        if (fd.at(static_cast<std::size_t>(i)) >= 0) {
            ::close(fd.at(static_cast<std::size_t>(i)));
            fd.at(static_cast<std::size_t>(i)) = -1;
        }
    }
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input) {
    // A program that exits without reading all its input must not take this process with it.
    std::signal(SIGPIPE, SIG_IGN);
    Pipe in;
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + argv.at(0));
    }
    // The parent must drop its copies of the child's ends: while it held a write end of out or
    // err, read would never report end of file and the loop would not finish.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    // Feed standard input and drain both outputs together, so neither side can block the other.
    ProcessResult result;
    std::size_t written = 0;
    if (input.empty()) {
        in.close_end(1);
    }
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        // poll skips negative descriptors and sets their revents to 0, so closed pipes can keep
        // their slots.
        std::array<pollfd, 3> fds{{{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}, {in.fd[1], POLLOUT, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (in.fd[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(in.fd[1], input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // A failed write, such as EPIPE from a child that stopped reading, ends the input just
            // as completion does.
            if (n <= 0 || written == input.size()) {
                in.close_end(1);
            }
        }
        for (int i = 0; i < 2; ++i) {
            auto& p = i == 0 ? out : err;
            auto& text = i == 0 ? result.out : result.err;
            // POLLHUP can come with data still buffered, so only a read that returns nothing
            // closes the end.
            if (p.fd[0] >= 0 && (fds.at(static_cast<std::size_t>(i)).revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::array<char, 4096> buf{};
                const ssize_t n = ::read(p.fd[0], buf.data(), buf.size());
                if (n > 0) {
                    text.append(buf.data(), static_cast<std::size_t>(n));
                } else {
                    p.close_end(0);
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace sonvar::test
