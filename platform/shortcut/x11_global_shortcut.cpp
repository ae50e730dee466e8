#include "platform/shortcut/x11_global_shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/unique_c_ptr.h"

namespace sonvar {

namespace {

KeySym keysym_for(const std::string& code) {
    if (code.size() == 4 && code.starts_with("Key")) return XK_a + static_cast<KeySym>(code[3] - 'A');
    if (code.size() == 6 && code.starts_with("Digit")) return XK_0 + static_cast<KeySym>(code[5] - '0');
    if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
        return XK_KP_0 + static_cast<KeySym>(code[6] - '0');
    }
    if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
        return XK_F1 + static_cast<KeySym>(std::stoi(code.substr(1)) - 1);
    }
    static constexpr auto kTable = std::to_array<std::pair<std::string_view, KeySym>>({
        {"Space", XK_space},
        {"Enter", XK_Return},
        {"Tab", XK_Tab},
        {"Backspace", XK_BackSpace},
        {"Escape", XK_Escape},
        {"Delete", XK_Delete},
        {"Insert", XK_Insert},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Page_Up},
        {"PageDown", XK_Page_Down},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Backslash", XK_backslash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"Backquote", XK_grave},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"PrintScreen", XK_Print},
        {"ScrollLock", XK_Scroll_Lock},
        {"Pause", XK_Pause},
        {"NumpadAdd", XK_KP_Add},
        {"NumpadSubtract", XK_KP_Subtract},
        {"NumpadMultiply", XK_KP_Multiply},
        {"NumpadDivide", XK_KP_Divide},
        {"NumpadDecimal", XK_KP_Decimal},
        {"NumpadEnter", XK_KP_Enter},
    });
    for (const auto& [name, sym] : kTable) {
        if (code == name) return sym;
    }
    return NoSymbol;
}

// Xlib reports request errors through one process-wide handler. A grab is checked by swapping in
// this handler around the request and a round trip; only the main thread does this.
int g_last_error = 0;
int record_error(Display* /*display*/, XErrorEvent* event) {
    g_last_error = event->error_code;
    return 0;
}

}  // namespace

struct X11GlobalShortcut::Impl {
    struct Grab {
        Accelerator accelerator;
        KeyCode keycode;
        unsigned int modifiers;
    };

    UniqueCPtr<Display, XCloseDisplay> display;
    Handler handler;
    std::vector<Grab> grabs;
    unsigned int num_lock_mask = 0;
    guint watch_id = 0;
    // The grab whose key is down: its release is reported whatever modifiers are still held.
    std::optional<KeyCode> held;

    ~Impl() {
        if (watch_id != 0) {
            g_source_remove(watch_id);
        }
        for (const auto& g : grabs) ungrab(g);
        if (display) XSync(display.get(), False);
    }

    [[nodiscard]] Window root() const { return DefaultRootWindow(display.get()); }

    std::array<unsigned int, 4> variants(unsigned int modifiers) const {
        return {modifiers, modifiers | LockMask, modifiers | num_lock_mask, modifiers | LockMask | num_lock_mask};
    }

    void ungrab(const Grab& g) const {
        for (const unsigned int m : variants(g.modifiers)) {
            XUngrabKey(display.get(), g.keycode, m, root());
        }
    }

    unsigned int find_num_lock_mask() const {
        unsigned int mask = 0;
        XModifierKeymap* map = XGetModifierMapping(display.get());
        if (map == nullptr) return 0;
        const KeyCode num_lock = XKeysymToKeycode(display.get(), XK_Num_Lock);
        for (int mod = 0; mod < 8; ++mod) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                if (num_lock != 0 && map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
                    mask = 1U << static_cast<unsigned>(mod);
                }
            }
        }
        XFreeModifiermap(map);
        return mask;
    }

    void dispatch_pending() {
        Display* d = display.get();
        while (XPending(d) > 0) {
            XEvent event{};
            XNextEvent(d, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            const KeyCode code = static_cast<KeyCode>(event.xkey.keycode);
            const unsigned int relevant = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
            if (event.type == KeyPress) {
                const auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) {
                    return g.keycode == code && g.modifiers == relevant;
                });
                if (it == grabs.end()) continue;
                held = code;
                const Accelerator accelerator = it->accelerator;
                handler(accelerator, ShortcutState::Pressed);
            } else if (held && *held == code) {
                held.reset();
                const auto it = std::find_if(grabs.begin(), grabs.end(),
                                             [&](const Grab& g) { return g.keycode == code; });
                const Accelerator accelerator = it != grabs.end() ? it->accelerator : Accelerator{};
                handler(accelerator, ShortcutState::Released);
            }
        }
    }

    static gboolean on_readable(GIOChannel* /*channel*/, GIOCondition /*condition*/, gpointer self) {
        static_cast<Impl*>(self)->dispatch_pending();
        return G_SOURCE_CONTINUE;
    }
};

X11GlobalShortcut::X11GlobalShortcut(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11GlobalShortcut::~X11GlobalShortcut() = default;

std::expected<std::unique_ptr<X11GlobalShortcut>, std::string> X11GlobalShortcut::create(Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->display.reset(XOpenDisplay(nullptr));
    if (!impl->display) {
        return std::unexpected(std::string("no se pudo abrir la pantalla X"));
    }
    impl->handler = std::move(handler);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(impl->display.get(), True, &supported);
    impl->num_lock_mask = impl->find_num_lock_mask();
    XSelectInput(impl->display.get(), impl->root(), KeyPressMask | KeyReleaseMask);

    GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(impl->display.get()));
    impl->watch_id = g_io_add_watch(channel, G_IO_IN, &Impl::on_readable, impl.get());
    g_io_channel_unref(channel);
    return std::unique_ptr<X11GlobalShortcut>(new X11GlobalShortcut(std::move(impl)));
}

std::expected<void, std::string> X11GlobalShortcut::register_shortcut(const Accelerator& accelerator) {
    Impl& s = *impl_;
    Display* d = s.display.get();
    const KeySym sym = keysym_for(accelerator.key);
    const KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (keycode == 0) {
        return std::unexpected(fmt::format("la tecla {} no está en este teclado", accelerator.key));
    }
    unsigned int modifiers = 0;
    if ((accelerator.modifiers & kModShift) != 0) modifiers |= ShiftMask;
    if ((accelerator.modifiers & kModControl) != 0) modifiers |= ControlMask;
    if ((accelerator.modifiers & kModAlt) != 0) modifiers |= Mod1Mask;
    if ((accelerator.modifiers & kModSuper) != 0) modifiers |= Mod4Mask;
    const Impl::Grab grab{accelerator, keycode, modifiers};

    XSync(d, False);
    g_last_error = 0;
    XErrorHandler previous = XSetErrorHandler(&record_error);
    for (const unsigned int m : s.variants(modifiers)) {
        XGrabKey(d, keycode, m, s.root(), True, GrabModeAsync, GrabModeAsync);
    }
    XSync(d, False);
    const int error = g_last_error;
    if (error != 0) {
        // Part of the variants may have been granted: give those back too.
        s.ungrab(grab);
        XSync(d, False);
    }
    XSetErrorHandler(previous);
    if (error == BadAccess) {
        return std::unexpected(fmt::format("{} ya está en uso por otra aplicación", accelerator_text(accelerator)));
    }
    if (error != 0) {
        std::array<char, 256> text{};
        XGetErrorText(d, error, text.data(), static_cast<int>(text.size()));
        return std::unexpected(fmt::format("no se pudo registrar {}: {}", accelerator_text(accelerator), text.data()));
    }
    std::erase_if(s.grabs, [&](const Impl::Grab& g) { return g.accelerator == accelerator; });
    s.grabs.push_back(grab);
    return {};
}

std::expected<void, std::string> X11GlobalShortcut::unregister_shortcut(const Accelerator& accelerator) {
    Impl& s = *impl_;
    const auto it = std::find_if(s.grabs.begin(), s.grabs.end(),
                                 [&](const Impl::Grab& g) { return g.accelerator == accelerator; });
    if (it == s.grabs.end()) {
        return std::unexpected(fmt::format("{} no estaba registrado", accelerator_text(accelerator)));
    }
    s.ungrab(*it);
    XSync(s.display.get(), False);
    if (s.held && *s.held == it->keycode) s.held.reset();
    s.grabs.erase(it);
    return {};
}

}  // namespace sonvar
