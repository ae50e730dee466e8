// Start-up time and memory of the app beside a minimal WebKitGTK host of our own that shows the
// same packed index page (the floor this design can reach), in one run, alternating the two.
//
//   shell_startup_bench <app> <minimal host> [runs]     (DISPLAY: an X server with a window manager)
//
// First frame: from just before exec until the main window (860 x 640, titled "Sonvar Voice")
// shows page content, seen by reading the window's pixels from the X server every 2 ms (the
// page draws dark text on a light background; the empty window is uniform). Memory: 10 s after
// exec, the proportional set size (PSS) of the process and every process under it (WebKit's web
// and network processes), from /proc/<pid>/smaps_rollup.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<pid_t> window_pid(Display* dpy, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
    if (pid_atom == 0 ||
        XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    const auto pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    return pid;
}

// The client window of `pid` that is mapped at 860 x 640, searched under the root and one level
// of window-manager frames.
std::optional<Window> find_main_window(Display* dpy, pid_t pid) {
    std::vector<Window> queue{DefaultRootWindow(dpy)};
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<Window> next;
        for (const Window parent : queue) {
            Window root = 0, up = 0, *children = nullptr;
            unsigned int n = 0;
            if (XQueryTree(dpy, parent, &root, &up, &children, &n) == 0) continue;
            for (unsigned int i = 0; i < n; ++i) {
                XWindowAttributes a;
                if (XGetWindowAttributes(dpy, children[i], &a) == 0) continue;
                if (window_pid(dpy, children[i]) == pid && a.map_state == IsViewable && a.width == 860 &&
                    a.height == 640) {
                    const Window found = children[i];
                    XFree(children);
                    return found;
                }
                next.push_back(children[i]);
            }
            if (children != nullptr) XFree(children);
        }
        queue = std::move(next);
    }
    return std::nullopt;
}

// Dark pixels in the window: page text.
bool shows_content(Display* dpy, Window w) {
    XImage* image = XGetImage(dpy, w, 0, 0, 860, 640, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    int dark = 0;
    for (int y = 0; y < 640 && dark < 30; y += 2) {
        for (int x = 0; x < 860; x += 2) {
            const unsigned long p = XGetPixel(image, x, y);
            const unsigned long lum = ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
            if (lum < 300) ++dark;
        }
    }
    XDestroyImage(image);
    return dark >= 30;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> all;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        all.emplace_back(static_cast<pid_t>(std::stoi(name)), ppid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : all) {
            if (ppid == tree[i]) tree.push_back(pid);
        }
    }
    return tree;
}

long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    }
    return 0;
}

struct Sample {
    double first_frame_ms;
    double pss_mib;
};

std::optional<Sample> measure(Display* dpy, const std::string& program) {
    char home[] = "/tmp/sonvar-bench-XXXXXX";
    if (mkdtemp(home) == nullptr) return std::nullopt;
    const std::string data = std::string(home) + "/data", config = std::string(home) + "/config";
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("XDG_DATA_HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_CACHE_HOME="))
            env_strings.emplace_back(v);
    }
    env_strings.push_back("XDG_DATA_HOME=" + data);
    env_strings.push_back("XDG_CONFIG_HOME=" + config);
    env_strings.push_back("XDG_CACHE_HOME=" + std::string(home) + "/cache");
    env_strings.push_back("SONVAR_LOG=");
    env_strings.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};

    pid_t pid = 0;
    const auto start = Clock::now();
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
    std::optional<Sample> sample;
    std::optional<Window> window;
    while (Clock::now() - start < 30s) {
        if (!window) window = find_main_window(dpy, pid);
        if (window && shows_content(dpy, *window)) {
            sample = Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    if (sample) {
        std::this_thread::sleep_until(start + 10s);
        long total = 0;
        for (const pid_t p : process_tree(pid)) total += pss_kib(p);
        sample->pss_mib = static_cast<double>(total) / 1024.0;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(300ms);  // its web processes go with it
    std::filesystem::remove_all(home);
    return sample;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <app> <minimal host> [runs]\n", argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    // Windows come and go while the tree is walked: their errors are expected.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    const std::string programs[2] = {argv[1], argv[2]};
    std::vector<double> frame[2], pss[2];
    for (int r = 0; r < runs; ++r) {
        for (int i = 0; i < 2; ++i) {
            const auto s = measure(dpy, programs[i]);
            if (!s) {
                std::fprintf(stderr, "%s: no page content within 30 s\n", programs[i].c_str());
                return 1;
            }
            frame[i].push_back(s->first_frame_ms);
            pss[i].push_back(s->pss_mib);
            std::printf("run %d %-14s first frame %7.1f ms  PSS at 10 s %6.1f MiB\n", r + 1,
                        i == 0 ? "app" : "minimal host", s->first_frame_ms, s->pss_mib);
            std::fflush(stdout);
        }
    }
    const double f0 = median(frame[0]), f1 = median(frame[1]), p0 = median(pss[0]), p1 = median(pss[1]);
    std::printf("median first frame: app %.1f ms, minimal host %.1f ms, ratio %.2f (goal <= 1.25)\n", f0, f1, f0 / f1);
    std::printf("median PSS at 10 s: app %.1f MiB, minimal host %.1f MiB, ratio %.2f (goal <= 1.3)\n", p0, p1, p0 / p1);
    XCloseDisplay(dpy);
    return 0;
}
