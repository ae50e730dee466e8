#include "tests/platform/x11/x_rig.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBgeom.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <fmt/format.h>
#include <gtk/gtk.h>

#include "core/unique_c_ptr.h"
#include "platform/x11/main_loop_sleep.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;

// Every wait here ends at its event; the cap only bounds a failure. Starting a GTK program under
// the sanitizers beside a full parallel suite on busy CPUs takes several seconds.
constexpr auto kWait = 30s;

using Bytes = UniqueCPtr<GBytes, g_bytes_unref>;
using Error = UniqueCPtr<GError, g_error_free>;
using Pixbuf = UniqueCPtr<GdkPixbuf, g_object_unref>;
using Subprocess = UniqueCPtr<GSubprocess, g_object_unref>;

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

struct RunResult {
    bool ok = false;
    std::string out;
};

// Runs a command to the end while the main loop keeps going (unlike run_process): xclip may be
// asking this very process for the clipboard. Without `capture`, its output is dropped: xclip -i leaves a child
// behind that would hold a pipe open.
RunResult run(const std::vector<const char*>& argv, const std::string* input, bool capture) {
    std::vector<const char*> args = argv;
    args.push_back(nullptr);
    GError* raw = nullptr;
    const Subprocess process{g_subprocess_newv(
        args.data(),
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE |
                                      (capture ? G_SUBPROCESS_FLAGS_STDOUT_PIPE : G_SUBPROCESS_FLAGS_STDOUT_SILENCE)),
        &raw)};
    const Error error{raw};
    if (!process) {
        ADD_FAILURE() << argv[0] << ": " << error->message;
        return {};
    }
    const Bytes stdin_bytes{input != nullptr ? g_bytes_new(input->data(), input->size()) : g_bytes_new(nullptr, 0)};
    struct Pending {
        bool done = false;
        GBytes* out = nullptr;
    } pending;
    g_subprocess_communicate_async(
        process.get(), stdin_bytes.get(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &p->out, nullptr, nullptr);
            p->done = true;
        },
        &pending);
    if (!pump_until([&] { return pending.done; }, kWait)) {
        g_subprocess_force_exit(process.get());
        pump_until([&] { return pending.done; }, kWait);
        ADD_FAILURE() << argv[0] << " did not finish";
    }
    const Bytes out{pending.out};
    RunResult result;
    result.ok = g_subprocess_get_if_exited(process.get()) != FALSE && g_subprocess_get_exit_status(process.get()) == 0;
    if (out) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(out.get(), &size));
        result.out.assign(data, size);
    }
    return result;
}

Pixbuf pixbuf_of(const ClipboardImage& image) {
    const Bytes bytes{g_bytes_new(image.rgba.data(), image.rgba.size())};
    return Pixbuf{gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4))};
}

// Where the display stands when a program's window did not get the focus: whether the program
// still runs and mapped a window at all, which window has the focus, and whether another
// client's keyboard grab holds focus events back from it.
std::string describe_focus(const char* pid) {
    std::string text = pid == nullptr ? "the program has ended" : fmt::format("pid {}", pid);
    if (pid != nullptr) {
        const auto windows = run({"xdotool", "search", "--onlyvisible", "--pid", pid}, nullptr, true);
        std::string ids = windows.out;
        std::replace(ids.begin(), ids.end(), '\n', ' ');
        while (!ids.empty() && ids.back() == ' ') ids.pop_back();
        text += windows.ok ? fmt::format(", its windows shown: {}", ids) : ", no window of it shown";
    }
    const UniqueCPtr<Display, XCloseDisplay> display{XOpenDisplay(nullptr)};
    if (!display) return text;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    text += fmt::format("; the focus is on window {}", focus);  // in decimal, as xdotool prints them
    const int grab = XGrabKeyboard(display.get(), DefaultRootWindow(display.get()), False, GrabModeAsync, GrabModeAsync,
                                   CurrentTime);
    if (grab == GrabSuccess) {
        XUngrabKeyboard(display.get(), CurrentTime);
    } else {
        text += "; another client holds the keyboard grabbed";
    }
    return text;
}

}  // namespace

bool init_gtk() {
    static const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
    return ok;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        sleep_pumping_main_loop(10ms);
    }
    return true;
}

struct TextTarget::Process {
    Subprocess handle;
};

TextTarget::TextTarget() : process_(std::make_unique<Process>()) {}

TextTarget::~TextTarget() {
    if (process_->handle) {
        g_subprocess_force_exit(process_->handle.get());
        g_subprocess_wait(process_->handle.get(), nullptr, nullptr);
    }
}

::testing::AssertionResult TextTarget::start() {
    const char* binary_dir = std::getenv("SONVAR_BINARY_DIR");
    if (binary_dir == nullptr) {
        return testing::AssertionFailure() << "SONVAR_BINARY_DIR is not set";
    }
    const std::string program = std::string(binary_dir) + "/tests/fixtures/sonvar_text_target";
    const std::string dir = state_dir_.path().string();
    const char* argv[] = {program.c_str(), dir.c_str(), nullptr};
    GError* raw = nullptr;
    process_->handle.reset(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &raw));
    const Error error{raw};
    if (!process_->handle) {
        return testing::AssertionFailure() << program << ": " << error->message;
    }
    const auto ready = state_dir_ / "ready";
    if (!pump_until([&] { return std::filesystem::exists(ready); }, kWait)) {
        return testing::AssertionFailure() << "the text target never got the keyboard focus ("
                                           << describe_focus(g_subprocess_get_identifier(process_->handle.get())) << ")";
    }
    return testing::AssertionSuccess();
}

void TextTarget::pause() { g_subprocess_send_signal(process_->handle.get(), SIGSTOP); }

void TextTarget::resume() { g_subprocess_send_signal(process_->handle.get(), SIGCONT); }

std::string TextTarget::read_text() const {
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents((state_dir_ / "text").c_str(), &contents, &length, nullptr) == FALSE) {
        return {};
    }
    std::string text(contents, length);
    g_free(contents);
    return text;
}

std::string TextTarget::wait_for_text(std::string_view expected) const {
    std::string text;
    pump_until(
        [&] {
            text = read_text();
            return text == expected;
        },
        kWait);
    return text;
}

namespace {

// Run by sh inside the terminal, with the state folder as $1. The query after the two modes
// (DECRQM for the keypad mode; its answer ends in "y") is answered only once the terminal has
// taken them, so no key typed afterwards can beat them.
constexpr const char* kKeypadModeProgram = R"(dir=$1
stty raw -echo
printf '\033[?1h\033=\033[?66$p'
reply=$(head -c 9)
printf '%s\n%s' "$WINDOWID" "$reply" > "$dir/ready.new" && mv "$dir/ready.new" "$dir/ready"
exec cat > "$dir/bytes"
)";

// The terminal's answer when application-keypad mode is on.
constexpr std::string_view kKeypadModeSet = "\x1b[?66;1$y";

std::string read_file(const std::filesystem::path& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents(path.c_str(), &contents, &length, nullptr) == FALSE) {
        return {};
    }
    std::string text(contents, length);
    g_free(contents);
    return text;
}

// Whether the keyboard focus is on `window` or on one of the windows that hold it (the window
// manager focuses the client's top level).
bool focus_holds(Window window) {
    const UniqueCPtr<Display, XCloseDisplay> display{XOpenDisplay(nullptr)};
    if (!display) return false;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    while (window != None) {
        if (window == focus) return true;
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display.get(), window, &root, &parent, &children, &count) == 0) return false;
        XFree(children);
        window = parent == root ? None : parent;
    }
    return false;
}

}  // namespace

struct KeypadModeTerminal::Process {
    Subprocess handle;
};

KeypadModeTerminal::KeypadModeTerminal() : process_(std::make_unique<Process>()) {}

KeypadModeTerminal::~KeypadModeTerminal() {
    if (process_->handle) {
        // The program inside gets the hang-up when the terminal goes.
        g_subprocess_force_exit(process_->handle.get());
        g_subprocess_wait(process_->handle.get(), nullptr, nullptr);
    }
}

::testing::AssertionResult KeypadModeTerminal::start() {
    const std::string dir = state_dir_.path().string();
    // After -e: the program, with "sh" as its $0 and the folder as $1.
    const char* argv[] = {"xterm", "-u8", "-e", "sh", "-c", kKeypadModeProgram, "sh", dir.c_str(), nullptr};
    const UniqueCPtr<GSubprocessLauncher, g_object_unref> launcher{g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE)};
    // UTF-8, so that the terminal passes on every character of the text.
    g_subprocess_launcher_setenv(launcher.get(), "LC_ALL", "C.UTF-8", TRUE);
    GError* raw = nullptr;
    process_->handle.reset(g_subprocess_launcher_spawnv(launcher.get(), argv, &raw));
    const Error error{raw};
    if (!process_->handle) {
        return testing::AssertionFailure() << "xterm: " << error->message;
    }
    const auto ready = state_dir_ / "ready";
    if (!pump_until([&] { return std::filesystem::exists(ready); }, kWait)) {
        return testing::AssertionFailure() << "the terminal's program never started";
    }
    const std::string state = read_file(ready);
    const auto newline = state.find('\n');
    const std::string_view reply = newline == std::string::npos ? "" : std::string_view(state).substr(newline + 1);
    if (reply != kKeypadModeSet) {
        return testing::AssertionFailure() << "the terminal did not take application-keypad mode; it answered "
                                           << testing::PrintToString(std::string(reply));
    }
    const auto window = static_cast<Window>(std::strtoul(state.c_str(), nullptr, 10));
    if (!pump_until([&] { return focus_holds(window); }, kWait)) {
        return testing::AssertionFailure() << "the terminal never got the keyboard focus ("
                                           << describe_focus(g_subprocess_get_identifier(process_->handle.get())) << ")";
    }
    return testing::AssertionSuccess();
}

std::string KeypadModeTerminal::wait_for_bytes(std::string_view expected) const {
    std::string bytes;
    pump_until(
        [&] {
            bytes = read_file(state_dir_ / "bytes");
            return bytes.size() >= expected.size();
        },
        kWait);
    return bytes;
}

struct KeyPressRecorder::State {
    // Recording takes two connections: one that controls it, one that its data streams to.
    UniqueCPtr<Display, XCloseDisplay> control{XOpenDisplay(nullptr)};
    UniqueCPtr<Display, XCloseDisplay> data{XOpenDisplay(nullptr)};
    XRecordContext context = 0;
    bool started = false;
    bool ended = false;
    std::vector<unsigned> pressed;

    static void take(XPointer self, XRecordInterceptData* intercepted) {
        auto* state = reinterpret_cast<State*>(self);
        switch (intercepted->category) {
            case XRecordStartOfData: state->started = true; break;
            case XRecordEndOfData: state->ended = true; break;
            case XRecordFromServer:
                // A wire event: its type, then its detail (the keycode of a key event).
                if ((intercepted->data[0] & 0x7F) == KeyPress) {
                    state->pressed.push_back(intercepted->data[1]);
                }
                break;
            default: break;
        }
        XRecordFreeData(intercepted);
    }

    // Reads what has come in on the data connection until `done`, or the cap.
    bool read_until(const bool& done) {
        return pump_until(
            [&] {
                XRecordProcessReplies(data.get());
                return done;
            },
            kWait);
    }
};

KeyPressRecorder::KeyPressRecorder() : state_(std::make_unique<State>()) {}

KeyPressRecorder::~KeyPressRecorder() {
    if (state_->context != 0) {
        if (state_->started && !state_->ended) {
            XRecordDisableContext(state_->control.get(), state_->context);
            XSync(state_->control.get(), False);
            state_->read_until(state_->ended);
        }
        XRecordFreeContext(state_->control.get(), state_->context);
        XSync(state_->control.get(), False);
    }
}

::testing::AssertionResult KeyPressRecorder::start() {
    if (!state_->control || !state_->data) {
        return testing::AssertionFailure() << "cannot open the display";
    }
    int major = 0;
    int minor = 0;
    if (XRecordQueryVersion(state_->control.get(), &major, &minor) == 0) {
        return testing::AssertionFailure() << "the display has no RECORD extension";
    }
    const UniqueCPtr<XRecordRange, XFree> range{XRecordAllocRange()};
    range->device_events.first = KeyPress;
    range->device_events.last = KeyPress;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordRange* ranges[] = {range.get()};
    state_->context = XRecordCreateContext(state_->control.get(), 0, &clients, 1, ranges, 1);
    XSync(state_->control.get(), False);
    if (state_->context == 0 || XRecordEnableContextAsync(state_->data.get(), state_->context, &State::take,
                                                          reinterpret_cast<XPointer>(state_.get())) == 0) {
        return testing::AssertionFailure() << "the server does not record";
    }
    return state_->read_until(state_->started) ? testing::AssertionSuccess()
                                               : testing::AssertionFailure() << "the recording never started";
}

std::vector<unsigned> KeyPressRecorder::stop() {
    // The end of the data comes after everything recorded before the server took the request.
    XRecordDisableContext(state_->control.get(), state_->context);
    XSync(state_->control.get(), False);
    EXPECT_TRUE(state_->read_until(state_->ended)) << "the recording never ended";
    return state_->pressed;
}

namespace {

void free_keyboard(XkbDescPtr keyboard) { XkbFreeKeyboard(keyboard, 0, True); }

std::string_view key_name(const char (&name)[XkbKeyNameLength]) { return {name, ::strnlen(name, XkbKeyNameLength)}; }

}  // namespace

std::vector<unsigned> keycodes_in_geometry_section(std::string_view section) {
    const UniqueCPtr<Display, XCloseDisplay> display{XOpenDisplay(nullptr)};
    if (!display) return {};
    const UniqueCPtr<XkbDescRec, free_keyboard> keyboard{XkbGetMap(display.get(), 0, XkbUseCoreKbd)};
    if (!keyboard || XkbGetNames(display.get(), XkbKeyNamesMask | XkbKeyAliasesMask, keyboard.get()) != Success ||
        XkbGetGeometry(display.get(), keyboard.get()) != Success) {
        return {};
    }
    const XkbNamesPtr names = keyboard->names;
    const XkbGeometryPtr geometry = keyboard->geom;
    // A drawing may name a key by an alias of the keycodes' name for it (AC12 for BKSL).
    const auto keycode_of = [&](std::string_view name) -> unsigned {
        for (int i = 0; i < geometry->num_key_aliases; ++i) {
            if (key_name(geometry->key_aliases[i].alias) == name) name = key_name(geometry->key_aliases[i].real);
        }
        for (int i = 0; i < names->num_key_aliases; ++i) {
            if (key_name(names->key_aliases[i].alias) == name) name = key_name(names->key_aliases[i].real);
        }
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
            if (key_name(names->keys[code].name) == name) return static_cast<unsigned>(code);
        }
        return 0;
    };
    std::vector<unsigned> codes;
    for (int s = 0; s < geometry->num_sections; ++s) {
        const XkbSectionRec& drawn = geometry->sections[s];
        const UniqueCPtr<char, XFree> drawn_name{XGetAtomName(display.get(), drawn.name)};
        if (!drawn_name || section != drawn_name.get()) continue;
        for (int r = 0; r < drawn.num_rows; ++r) {
            for (int k = 0; k < drawn.rows[r].num_keys; ++k) {
                if (const unsigned code = keycode_of(key_name(drawn.rows[r].keys[k].name.name)); code != 0) {
                    codes.push_back(code);
                }
            }
        }
    }
    return codes;
}

::testing::AssertionResult offer_text_from_other_app(const std::string& text) {
    if (!run({"xclip", "-selection", "clipboard", "-i"}, &text, false).ok) {
        return testing::AssertionFailure() << "xclip -i failed";
    }
    // xclip serves from a child it forks: wait until that child owns the clipboard.
    const bool offered = pump_until(
        [&] {
            const UniqueCPtr<gchar, g_free> now{gtk_clipboard_wait_for_text(clipboard())};
            return now && text == now.get();
        },
        kWait);
    return offered ? testing::AssertionSuccess() : testing::AssertionFailure() << "xclip never offered the text";
}

::testing::AssertionResult offer_image_from_other_app(const ClipboardImage& image) {
    const TempDir dir;
    const std::string path = (dir / "offered.png").string();
    const Pixbuf pixbuf = pixbuf_of(image);
    if (!pixbuf || gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", nullptr, nullptr) == FALSE) {
        return testing::AssertionFailure() << "cannot write " << path;
    }
    const bool started =
        run({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", path.c_str()}, nullptr, false).ok;
    if (!started) {
        return testing::AssertionFailure() << "xclip -i failed";
    }
    const bool offered = pump_until([] { return gtk_clipboard_wait_is_image_available(clipboard()) != FALSE; }, kWait);
    return offered ? testing::AssertionSuccess() : testing::AssertionFailure() << "xclip never offered the image";
}

::testing::AssertionResult empty_clipboard() {
    // Taking the clipboard and clearing it leaves it with no owner at all.
    gtk_clipboard_set_text(clipboard(), "-", -1);
    gtk_clipboard_clear(clipboard());
    GdkAtom* targets = nullptr;
    gint count = 0;
    const bool owned = gtk_clipboard_wait_for_targets(clipboard(), &targets, &count) != FALSE;
    g_free(targets);
    return owned ? testing::AssertionFailure() << "the clipboard still has an owner" : testing::AssertionSuccess();
}

std::optional<std::string> clipboard_text_seen_by_other_app() {
    auto result = run({"xclip", "-selection", "clipboard", "-o"}, nullptr, true);
    if (!result.ok) {
        return std::nullopt;
    }
    return std::move(result.out);
}

::testing::AssertionResult clipboard_image_seen_by_other_app_is(const ClipboardImage& expected) {
    const auto png = run({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"}, nullptr, true);
    if (!png.ok) {
        return testing::AssertionFailure() << "the clipboard offers no PNG image";
    }
    const UniqueCPtr<GdkPixbufLoader, g_object_unref> loader{gdk_pixbuf_loader_new_with_type("png", nullptr)};
    const bool decoded = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.out.data()),
                                                 png.out.size(), nullptr) != FALSE &&
                         gdk_pixbuf_loader_close(loader.get(), nullptr) != FALSE;
    GdkPixbuf* got = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (got == nullptr) {
        return testing::AssertionFailure() << "the PNG does not decode";
    }
    const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(got));
    const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(got));
    if (width != expected.width || height != expected.height || gdk_pixbuf_get_n_channels(got) != 4) {
        return testing::AssertionFailure()
               << "got " << width << "x" << height << " with " << gdk_pixbuf_get_n_channels(got) << " channels";
    }
    const guint8* pixels = gdk_pixbuf_read_pixels(got);
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(got));
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < std::size_t{width} * 4; ++x) {
            const auto want = expected.rgba[y * width * 4 + x];
            if (pixels[y * stride + x] != want) {
                return testing::AssertionFailure() << "byte " << x << " of row " << y << " is "
                                                   << int{pixels[y * stride + x]} << ", not " << int{want};
            }
        }
    }
    return testing::AssertionSuccess();
}

struct HeldKey::State {
    UniqueCPtr<Display, XCloseDisplay> display;
    KeyCode code = 0;
    bool down = false;
    guint timer = 0;
};

HeldKey::HeldKey(const char* keysym_name) : state_(std::make_unique<State>()) {
    state_->display.reset(XOpenDisplay(nullptr));
    if (!state_->display) {
        ADD_FAILURE() << "cannot open the display to hold " << keysym_name;
        return;
    }
    state_->code = XKeysymToKeycode(state_->display.get(), XStringToKeysym(keysym_name));
    XTestFakeKeyEvent(state_->display.get(), state_->code, True, CurrentTime);
    XSync(state_->display.get(), False);
    state_->down = true;
}

HeldKey::~HeldKey() {
    if (state_->timer != 0) {
        g_source_remove(state_->timer);
    }
    release();
}

void HeldKey::release() {
    if (state_->down) {
        XTestFakeKeyEvent(state_->display.get(), state_->code, False, CurrentTime);
        XSync(state_->display.get(), False);
        state_->down = false;
    }
}

void HeldKey::release_after(std::chrono::milliseconds delay) {
    state_->timer = g_timeout_add(
        static_cast<guint>(delay.count()),
        [](gpointer self) -> gboolean {
            auto* key = static_cast<HeldKey*>(self);
            key->state_->timer = 0;
            key->release();
            return G_SOURCE_REMOVE;
        },
        this);
}

namespace {

class RecordingClipboard final : public Clipboard {
public:
    RecordingClipboard(std::unique_ptr<Clipboard> inner, std::vector<std::string>& journal)
        : inner_(std::move(inner)), journal_(journal) {}

    std::optional<std::string> read_text() override { return inner_->read_text(); }
    std::optional<ClipboardImage> read_image() override { return inner_->read_image(); }
    ServiceResult<void> write_text(std::string_view text) override {
        journal_.push_back(fmt::format("write_text {}", text));
        return inner_->write_text(text);
    }
    ServiceResult<void> write_image(const ClipboardImage& image) override {
        journal_.push_back(fmt::format("write_image {}x{}", image.width, image.height));
        return inner_->write_image(image);
    }

private:
    std::unique_ptr<Clipboard> inner_;
    std::vector<std::string>& journal_;
};

}  // namespace

ServiceResult<std::unique_ptr<Clipboard>> RecordingPlatform::open_clipboard() {
    auto clipboard = inner_.open_clipboard();
    if (!clipboard) {
        return clipboard;
    }
    return std::make_unique<RecordingClipboard>(std::move(*clipboard), journal);
}

ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> RecordingPlatform::create_synthesizer() {
    journal.emplace_back("create");
    return inner_.create_synthesizer();
}

void RecordingPlatform::sleep(std::chrono::milliseconds duration) {
    journal.push_back(fmt::format("sleep {}", duration.count()));
    inner_.sleep(duration);
}

}  // namespace sonvar::test

namespace sonvar::test {

bool client_answers_ping(unsigned long window, std::chrono::milliseconds limit) {
    const UniqueCPtr<Display, XCloseDisplay> display{XOpenDisplay(nullptr)};
    if (!display) return false;
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    // The answer goes to the root window, for the clients that watch its children.
    XSelectInput(d, root, SubstructureNotifyMask);
    static bool failed = false;
    failed = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) {
        failed = true;  // the window is gone
        return 0;
    });
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = protocols;
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(ping);
    request.xclient.data.l[1] = static_cast<long>(window);  // the ping's "timestamp": any value it echoes
    request.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(d, window, False, NoEventMask, &request);
    XSync(d, False);
    XSetErrorHandler(previous);
    if (failed) return false;
    return pump_until(
        [&] {
            XEvent event{};
            while (XCheckTypedWindowEvent(d, root, ClientMessage, &event)) {
                if (event.xclient.message_type == protocols && static_cast<Atom>(event.xclient.data.l[0]) == ping &&
                    static_cast<unsigned long>(event.xclient.data.l[2]) == window) {
                    return true;
                }
            }
            return false;
        },
        limit);
}

}  // namespace sonvar::test
