// Loaded into a program with LD_PRELOAD by bench/dictation_memory.py: answers, from a thread of
// its own, how much of the C heap the program has in use, as glibc's allocator counts it.
//
//   SONVAR_HEAP_PROBE=DIR LD_PRELOAD=build/release/bench/libheap_probe.so PROGRAM
//
// DIR holds two FIFOs the caller made: each line written to DIR/ask is answered on DIR/answer
// with one line "pid=N in_use=N mmapped=N arena=N free=N": the process, then mallinfo2()'s bytes
// in allocated chunks (mmapped ones included), in mmapped chunks, obtained from the system for
// the arenas, and in free chunks. With SONVAR_HEAP_PROBE_PROGRAM=NAME only a process of that
// name serves; the others pass the variables on (a profiler's script and helpers around the
// program). The one that serves takes them out of the environment, so the programs it starts
// (WebKit's helpers) run without the probe.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void answer(const std::string& dir) {
    const struct mallinfo2 info = mallinfo2();
    char line[160];
    const int length = std::snprintf(line, sizeof line, "pid=%d in_use=%zu mmapped=%zu arena=%zu free=%zu\n",
                                     static_cast<int>(::getpid()), info.uordblks + info.hblkhd, info.hblkhd, info.arena,
                                     info.fordblks);
    // Opening blocks until the caller reads, so an answer is never left in a FIFO nobody drains.
    const int out = ::open((dir + "/answer").c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return;
    (void)!::write(out, line, static_cast<std::size_t>(length));
    ::close(out);
}

void* serve(void* data) {
    const std::string dir(static_cast<const char*>(data));
    std::free(data);
    for (;;) {
        const int in = ::open((dir + "/ask").c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return nullptr;
        char buffer[64];
        ssize_t got = 0;
        while ((got = ::read(in, buffer, sizeof buffer)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] == '\n') answer(dir);
            }
        }
        ::close(in);
    }
}

__attribute__((constructor)) void start_probe() {
    const char* dir = std::getenv("SONVAR_HEAP_PROBE");
    if (dir == nullptr || dir[0] == '\0') return;
    // Under a wrapper (a profiler's script and its helpers) only the program named here serves.
    if (const char* program = std::getenv("SONVAR_HEAP_PROBE_PROGRAM");
        program != nullptr && std::strcmp(program, program_invocation_short_name) != 0) {
        return;
    }
    char* owned = ::strdup(dir);
    ::unsetenv("SONVAR_HEAP_PROBE");
    ::unsetenv("SONVAR_HEAP_PROBE_PROGRAM");
    ::unsetenv("LD_PRELOAD");
    pthread_t thread{};
    if (::pthread_create(&thread, nullptr, serve, owned) != 0) {
        std::free(owned);
        return;
    }
    ::pthread_setname_np(thread, "heap-probe");
    ::pthread_detach(thread);
}

}  // namespace
