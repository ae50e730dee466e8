#include "platform/shortcut/x11_global_shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unique_c_ptr.h"
#include "platform/x11/x_error_trap.h"

namespace sonvar {

namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shortcut";

void free_keyboard(XkbDescPtr xkb) { XkbFreeKeyboard(xkb, 0, True); }
using KeyboardDesc = UniqueCPtr<XkbDescRec, free_keyboard>;

// What the keyboard mapping says about the keys and modifiers a shortcut needs. Read again
// whenever the mapping changes: a layout switched with setxkbmap, another keyboard plugged in.
struct Keymap {
    KeyboardDesc xkb;
    unsigned int alt_mask = Mod1Mask;
    unsigned int super_mask = Mod4Mask;
    unsigned int num_lock_mask = 0;

    [[nodiscard]] bool key_named(KeyCode code, std::string_view name) const {
        const char* own = xkb->names->keys[code].name;
        return std::string_view(own, strnlen(own, XkbKeyNameLength)) == name;
    }

    // The keycode of the key the keyboard calls `name` (or an alias of it), 0 when it has none.
    [[nodiscard]] KeyCode keycode_named(std::string_view name) const {
        if (!xkb || xkb->names == nullptr || xkb->names->keys == nullptr || name.empty()) return 0;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            if (key_named(static_cast<KeyCode>(code), name)) return static_cast<KeyCode>(code);
        }
        for (int i = 0; xkb->names->key_aliases != nullptr && i < xkb->names->num_key_aliases; ++i) {
            const XkbKeyAliasRec& alias = xkb->names->key_aliases[i];
            if (std::string_view(alias.alias, strnlen(alias.alias, XkbKeyNameLength)) == name) {
                return keycode_named(std::string_view(alias.real, strnlen(alias.real, XkbKeyNameLength)));
            }
        }
        return 0;
    }

    // The modifier bit of the first key that types one of `syms` (in their order) at its first
    // level, 0 when none does. The first level picks the key a hand presses: keymaps also carry
    // unpressable keys with Super_L or Alt_L on a second level, on a modifier of their own.
    [[nodiscard]] unsigned int mask_of(std::initializer_list<KeySym> syms) const {
        if (!xkb || xkb->map == nullptr || xkb->map->modmap == nullptr) return 0;
        for (const KeySym sym : syms) {
            for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
                if (XkbKeyNumSyms(xkb.get(), code) > 0 && XkbKeySymsPtr(xkb.get(), code)[0] == sym &&
                    xkb->map->modmap[code] != 0) {
                    return xkb->map->modmap[code];
                }
            }
        }
        return 0;
    }

    static Keymap read(Display* display) {
        Keymap keymap;
        keymap.xkb.reset(XkbGetMap(display, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
        if (!keymap.xkb || XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keymap.xkb.get()) != Success) {
            return keymap;
        }
        // Alt is Mod1 and Super Mod4 on the usual maps; the modifier map has the last word.
        if (const unsigned int alt = keymap.mask_of({XK_Alt_L, XK_Alt_R}); alt != 0) keymap.alt_mask = alt;
        if (const unsigned int super = keymap.mask_of({XK_Super_L, XK_Super_R}); super != 0) {
            keymap.super_mask = super;
        }
        keymap.num_lock_mask = keymap.mask_of({XK_Num_Lock});
        return keymap;
    }
};

}  // namespace

struct X11GlobalShortcut::Impl {
    // Where an accelerator sits on the current keyboard: its key, its modifiers, and the NumLock
    // modifier its variants were grabbed with.
    struct Place {
        KeyCode keycode = 0;
        unsigned int modifiers = 0;
        unsigned int num_lock = 0;
        friend bool operator==(const Place&, const Place&) = default;
    };
    struct Grab {
        Accelerator accelerator;
        Place place;  // keycode 0: not grabbed (its key is not on the keyboard, or was refused)
    };
    struct Held {
        KeyCode keycode;
        Accelerator accelerator;
    };

    UniqueCPtr<Display, XCloseDisplay> display;
    Handler handler;
    std::vector<Grab> grabs;
    Keymap keymap;
    int xkb_event_base = -1;
    guint watch_id = 0;
    // The grab whose key is down: its release is reported whatever modifiers are still held.
    std::optional<Held> held;

    ~Impl() {
        if (watch_id != 0) {
            g_source_remove(watch_id);
        }
        for (const auto& g : grabs) ungrab(g.place);
        if (display) XSync(display.get(), False);
    }

    [[nodiscard]] Window root() const { return DefaultRootWindow(display.get()); }

    // The shortcut works whatever the state of CapsLock and NumLock.
    [[nodiscard]] static std::array<unsigned int, 4> variants(const Place& place) {
        const unsigned int m = place.modifiers;
        return {m, m | LockMask, m | place.num_lock, m | LockMask | place.num_lock};
    }

    [[nodiscard]] unsigned int relevant_modifiers() const {
        return ShiftMask | ControlMask | keymap.alt_mask | keymap.super_mask;
    }

    // The physical key the accelerator names, found by the keyboard's own key name: never through
    // the character it types, which depends on the layout.
    [[nodiscard]] std::expected<Place, std::string> place_of(const Accelerator& accelerator) const {
        const KeyCode keycode = keymap.keycode_named(xkb_key_name(accelerator.key));
        if (keycode == 0) {
            return std::unexpected(fmt::format("la tecla {} no está en este teclado", accelerator.key));
        }
        unsigned int modifiers = 0;
        if ((accelerator.modifiers & kModShift) != 0) modifiers |= ShiftMask;
        if ((accelerator.modifiers & kModControl) != 0) modifiers |= ControlMask;
        if ((accelerator.modifiers & kModAlt) != 0) modifiers |= keymap.alt_mask;
        if ((accelerator.modifiers & kModSuper) != 0) modifiers |= keymap.super_mask;
        return Place{keycode, modifiers, keymap.num_lock_mask};
    }

    // Records `accelerator` at `place` in place of any earlier record of it: the X server kept one
    // grab per variant, and the old place is let go when it differs.
    void keep(const Accelerator& accelerator, const Place& place) {
        std::erase_if(grabs, [&](const Grab& g) {
            if (g.accelerator != accelerator) return false;
            if (!(g.place == place)) ungrab(g.place);
            return true;
        });
        grabs.push_back({accelerator, place});
    }

    void ungrab(const Place& place) const {
        if (place.keycode == 0) return;
        for (const unsigned int m : variants(place)) {
            XUngrabKey(display.get(), place.keycode, m, root());
        }
    }

    // Grabs every variant, or none: a refused grab gives back the variants it was granted.
    [[nodiscard]] std::expected<void, std::string> grab(const Accelerator& accelerator, const Place& place) const {
        Display* d = display.get();
        int error = 0;
        XSync(d, False);  // earlier requests' errors are not this grab's
        {
            ErrorTrap trap(d);
            for (const unsigned int m : variants(place)) {
                XGrabKey(d, place.keycode, m, root(), True, GrabModeAsync, GrabModeAsync);
            }
            error = trap.sync();
            if (error != 0) {
                ungrab(place);
                (void)trap.sync();
            }
        }
        if (error == BadAccess) {
            return std::unexpected(fmt::format("{} ya está en uso por otra aplicación", accelerator_text(accelerator)));
        }
        if (error != 0) {
            std::array<char, 256> text{};
            XGetErrorText(d, error, text.data(), static_cast<int>(text.size()));
            return std::unexpected(fmt::format("no se pudo registrar {}: {}", accelerator_text(accelerator), text.data()));
        }
        return {};
    }

    // The keyboard mapping changed: every registered accelerator goes to where its key is now.
    void follow_keyboard_change() {
        keymap = Keymap::read(display.get());
        std::string placed;
        for (Grab& g : grabs) {
            const auto place = place_of(g.accelerator);
            if (!place || !(*place == g.place)) {
                ungrab(g.place);
                g.place = {};
            }
            if (!place) {
                log_warn(kLogTarget, "el atajo {} queda sin tecla tras el cambio de teclado: {}",
                         accelerator_text(g.accelerator), place.error());
            } else if (g.place.keycode == 0) {
                if (auto grabbed = grab(g.accelerator, *place)) {
                    g.place = *place;
                } else {
                    log_warn(kLogTarget, "el atajo {} no se pudo registrar de nuevo tras el cambio de teclado: {}",
                             accelerator_text(g.accelerator), grabbed.error());
                }
            }
            if (g.place.keycode == 0) {
                placed += fmt::format(" {} sin tecla", accelerator_text(g.accelerator));
            } else {
                placed += fmt::format(" {} en la tecla {}", accelerator_text(g.accelerator),
                                      static_cast<int>(g.place.keycode));
            }
        }
        XSync(display.get(), False);
        log_debug(kLogTarget, "mapa del teclado nuevo; atajos:{}", placed.empty() ? " ninguno" : placed);
    }

    [[nodiscard]] bool is_keyboard_change(const XEvent& event) const {
        if (event.type == MappingNotify) return event.xmapping.request != MappingPointer;
        if (xkb_event_base < 0 || event.type != xkb_event_base + XkbEventCode) return false;
        XkbEvent xkb{};
        std::memcpy(&xkb, &event, sizeof event);
        return xkb.any.xkb_type == XkbNewKeyboardNotify || xkb.any.xkb_type == XkbMapNotify;
    }

    void dispatch_pending() {
        Display* d = display.get();
        bool keyboard_changed = false;
        while (XPending(d) > 0) {
            XEvent event{};
            XNextEvent(d, &event);
            if (is_keyboard_change(event)) {
                if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
                keyboard_changed = true;
                continue;
            }
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            const KeyCode code = static_cast<KeyCode>(event.xkey.keycode);
            if (event.type == KeyPress) {
                const unsigned int state = event.xkey.state & relevant_modifiers();
                const auto it = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) {
                    return g.place.keycode == code && g.place.modifiers == state;
                });
                if (it == grabs.end()) continue;
                held = Held{code, it->accelerator};
                const Accelerator accelerator = it->accelerator;
                handler(accelerator, ShortcutState::Pressed);
            } else if (held && held->keycode == code) {
                const Accelerator accelerator = std::move(held->accelerator);
                held.reset();
                handler(accelerator, ShortcutState::Released);
            }
        }
        // setxkbmap sends several notices for one change: the keyboard is read once for them all.
        if (keyboard_changed) follow_keyboard_change();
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
    Display* d = impl->display.get();
    impl->handler = std::move(handler);
    int opcode = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (XkbQueryExtension(d, &opcode, &impl->xkb_event_base, &error_base, &major, &minor) == 0) {
        return std::unexpected(std::string("la pantalla X no tiene la extensión XKEYBOARD"));
    }
    const unsigned int changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, changes, changes);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(d, True, &supported);
    impl->keymap = Keymap::read(d);
    XSelectInput(d, impl->root(), KeyPressMask | KeyReleaseMask);

    GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(d));
    impl->watch_id = g_io_add_watch(channel, G_IO_IN, &Impl::on_readable, impl.get());
    g_io_channel_unref(channel);
    return std::unique_ptr<X11GlobalShortcut>(new X11GlobalShortcut(std::move(impl)));
}

std::expected<void, std::string> X11GlobalShortcut::register_shortcut(const Accelerator& accelerator) {
    Impl& s = *impl_;
    const auto place = s.place_of(accelerator);
    if (!place) {
        // Refused, yet kept without a key: the keyboard change that brings the key grabs it, as
        // for a shortcut that lost its key. Unregistering drops it like any other.
        s.keep(accelerator, {});
        return std::unexpected(place.error());
    }
    if (auto grabbed = s.grab(accelerator, *place); !grabbed) return grabbed;
    s.keep(accelerator, *place);
    return {};
}

std::expected<void, std::string> X11GlobalShortcut::unregister_shortcut(const Accelerator& accelerator) {
    Impl& s = *impl_;
    const auto it = std::find_if(s.grabs.begin(), s.grabs.end(),
                                 [&](const Impl::Grab& g) { return g.accelerator == accelerator; });
    if (it == s.grabs.end()) {
        return std::unexpected(fmt::format("{} no estaba registrado", accelerator_text(accelerator)));
    }
    s.ungrab(it->place);
    XSync(s.display.get(), False);
    if (s.held && s.held->keycode == it->place.keycode) s.held.reset();
    s.grabs.erase(it);
    return {};
}

std::vector<GrabbedKey> X11GlobalShortcut::grabbed_keys() const {
    std::vector<GrabbedKey> keys;
    for (const auto& g : impl_->grabs) {
        if (g.place.keycode != 0) keys.push_back({.keycode = g.place.keycode, .modifiers = g.place.modifiers});
    }
    return keys;
}

}  // namespace sonvar
