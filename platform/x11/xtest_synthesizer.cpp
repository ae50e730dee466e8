#include "platform/x11/xtest_synthesizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glib.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <fmt/format.h>

#include "core/log.h"
#include "core/unique_c_ptr.h"
#include "core/utf8.h"
#include "platform/x11/x_error_trap.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "sonvar_voice_core::insert";
constexpr auto kModifierPoll = 10ms;
// A client told that the keymap changed re-reads it when it next translates a key, getting the
// server's map of that moment. So a bound key must stay bound until the target, which may lag
// far behind the events sent (a busy machine, a program stuck for a moment), has translated
// its last use. Bindings therefore outlive the synthesizer by kLingerMs; only a text with more
// missing characters than spare keycodes rebinds keys while typing, once the focused client has
// answered a ping sent after the keys (it has read them all), or after kRemapDrain when no
// client answers. The settle gives clients a moment to see a new binding.
constexpr auto kRemapSettle = 20ms;
constexpr auto kRemapDrain = 250ms;
constexpr guint kLingerMs = 5000;
// How long a rebinding waits for the focused client to catch up with the keys already sent.
constexpr auto kPingCap = 10s;

using Levels = std::array<KeySym, 2>;

// Whether `code` still holds `levels` as this process bound them. (The server may repeat them
// in further columns, for other groups.)
bool holds_levels(Display* display, KeyCode code, const Levels& levels) {
    int per_code = 0;
    const UniqueCPtr<KeySym, XFree> syms{XGetKeyboardMapping(display, code, 1, &per_code)};
    return syms && per_code >= 2 && syms.get()[0] == levels[0] && syms.get()[1] == levels[1];
}

}  // namespace

// Spare keycodes still bound after their synthesizer was dropped, waiting for kLingerMs to pass
// or for the next synthesizer on the same display to take them over.
struct LentSpareKeys::State {
    std::string display_name;
    std::unordered_map<KeyCode, Levels> levels;
    guint timer = 0;

    void cancel_timer() {
        if (timer != 0) {
            g_source_remove(timer);
            timer = 0;
        }
    }

    void unbind_later() {
        timer = g_timeout_add(
            kLingerMs,
            [](gpointer self) -> gboolean {
                auto* state = static_cast<State*>(self);
                state->timer = 0;
                state->unbind_now();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // Keys some other client has rebound since are not ours any more, and stay as they are.
    void unbind_now() {
        cancel_timer();
        if (levels.empty()) {
            return;
        }
        const auto keys = std::exchange(levels, {});
        Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
        if (display == nullptr) {
            return;
        }
        // The connection closes while the trap (inside a living synthesizer's, if there is one)
        // still catches its last errors.
        const ErrorTrap trap{display};
        KeySym none = NoSymbol;
        for (const auto& [code, bound] : keys) {
            if (holds_levels(display, code, bound)) {
                XChangeKeyboardMapping(display, code, 1, &none, 1);
            }
        }
        XSync(display, False);
        XCloseDisplay(display);
    }
};

LentSpareKeys::LentSpareKeys() : state_(std::make_unique<State>()) {}

LentSpareKeys::~LentSpareKeys() { state_->unbind_now(); }

namespace {

std::string code_point_name(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

// Line breaks become the Return key (U+000D is what Return produces), CR LF counting once.
// Other control characters would act as editing keys, so they are refused before anything is
// typed.
ServiceResult<std::u32string> keyboard_characters(std::string_view text) {
    const std::u32string decoded = utf8_code_points(text);
    std::u32string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const char32_t c = decoded[i];
        if (c == U'\r' && i + 1 < decoded.size() && decoded[i + 1] == U'\n') {
            continue;
        }
        if (c == U'\n' || c == U'\r') {
            out += U'\r';
        } else if (c == U'\t' || (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F))) {
            out += c;
        } else {
            return std::unexpected(fmt::format("el texto contiene el carácter de control {}", code_point_name(c)));
        }
    }
    return out;
}

struct KeyChoice {
    KeyCode code = 0;
    bool shift = false;
};

// Where a key is, best first. Every keyboard has the main block (letters, digits, punctuation,
// space, Tab and Return, named alike by XKB on every keycode set), and its keys type the plain
// character in every program. Keys elsewhere that type one (evdev's parenthesis keys 187 and
// 188) are on few keyboards. Keypad keys come last of all (KP_Equal's is on no PC keyboard): a
// terminal in application-keypad mode (vim sets it) reads them as escape sequences, where a
// spare keycode bound to the character is read as the character itself.
enum class KeyPlace { MainBlock, Elsewhere, Keypad };

struct LayoutKey {
    KeyChoice choice;
    KeyPlace place = KeyPlace::MainBlock;

    // The main block before other keys, and on each the base level before the Shift level.
    [[nodiscard]] std::pair<KeyPlace, bool> rank() const { return {place, choice.shift}; }
};

bool in_main_block(std::string_view name) {
    if (name == "TLDE" || name == "BKSL" || name == "LSGT" || name == "SPCE" || name == "RTRN" || name == "TAB") {
        return true;
    }
    // The rows of the alphanumeric block, E (digits) to B (bottom): AE01, AD11, AB10, ...
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return name.size() == 4 && name[0] == 'A' && name[1] >= 'B' && name[1] <= 'E' && digit(name[2]) && digit(name[3]);
}

void free_keyboard(XkbDescPtr keyboard) { XkbFreeKeyboard(keyboard, 0, True); }

// Which keycodes in [min_code, max_code] are on the main block, by their XKB names. A server that
// names no keys leaves every key in the main block.
std::vector<bool> main_block_codes(Display* display, int min_code, int max_code) {
    std::vector<bool> main(static_cast<std::size_t>(max_code) + 1, true);
    const UniqueCPtr<XkbDescRec, free_keyboard> keyboard{XkbGetMap(display, 0, XkbUseCoreKbd)};
    if (!keyboard || XkbGetNames(display, XkbKeyNamesMask, keyboard.get()) != Success || keyboard->names == nullptr ||
        keyboard->names->keys == nullptr || keyboard->min_key_code > min_code || keyboard->max_key_code < max_code) {
        return main;
    }
    for (int code = min_code; code <= max_code; ++code) {
        const char* name = keyboard->names->keys[code].name;
        main[static_cast<std::size_t>(code)] = in_main_block(std::string_view(name, ::strnlen(name, XkbKeyNameLength)));
    }
    return main;
}

// A character on a spare keycode. Cased letters are bound as a lower/upper pair, the way a
// real key is, so that Caps Lock acts on them as clients expect; others get the same symbol on
// both levels.
struct BoundKey {
    KeyCode code = 0;
    bool upper_level = false;
    bool cased = false;
};

class XTestSynthesizer final : public KeystrokeSynthesizer {
public:
    XTestSynthesizer(Display* display, std::string display_name, SleepFunction sleep, LentSpareKeys::State& lent,
                     ShortcutKeys shortcut_keys)
        : trap_(display),
          display_(display),
          display_name_(std::move(display_name)),
          sleep_(std::move(sleep)),
          lent_(lent),
          shortcut_keys_(std::move(shortcut_keys)) {}

    // Order matters: keys come up before anything else, and the connection closes while the
    // error trap (a member) still catches its last errors. Bound spare keys stay bound for a
    // while.
    ~XTestSynthesizer() override {
        while (!held_.empty()) {
            XTestFakeKeyEvent(display_, held_.back(), False, CurrentTime);
            held_.pop_back();
        }
        XSync(display_, False);
        if (!bound_levels_.empty()) {
            lent_.display_name = display_name_;
            lent_.levels.merge(bound_levels_);
        }
        if (!lent_.levels.empty()) {
            lent_.unbind_later();
        }
        XCloseDisplay(display_);
    }

    XTestSynthesizer(const XTestSynthesizer&) = delete;
    XTestSynthesizer& operator=(const XTestSynthesizer&) = delete;

    ServiceResult<void> press(SynthKey key) override {
        const auto choice = resolve(key);
        if (!choice) {
            return std::unexpected(choice.error());
        }
        return press_choice(*choice);
    }

    ServiceResult<void> release(SynthKey key) override {
        const auto choice = resolve(key);
        if (!choice) {
            return std::unexpected(choice.error());
        }
        return release_choice(*choice);
    }

    ServiceResult<void> click(SynthKey key) override {
        const auto choice = resolve(key);
        if (!choice) {
            return std::unexpected(choice.error());
        }
        if (auto pressed = press_choice(*choice); !pressed) {
            return pressed;
        }
        return release_choice(*choice);
    }

    ServiceResult<void> type_text(std::string_view text) override {
        const auto characters = keyboard_characters(text);
        if (!characters) {
            return std::unexpected(characters.error());
        }
        const std::u32string_view all = *characters;
        for (std::size_t i = 0; i < all.size(); ++i) {
            const auto choice = character_key(all[i], all.substr(i), true);
            if (!choice) {
                return std::unexpected(choice.error());
            }
            if (auto pressed = press_choice(*choice); !pressed) {
                return pressed;
            }
            if (auto released = release_choice(*choice); !released) {
                return released;
            }
        }
        return {};
    }

private:
    ServiceResult<KeyChoice> resolve(SynthKey key) {
        if (const auto* c = std::get_if<char32_t>(&key)) {
            return character_key(*c, {}, false);
        }
        load_keymap();
        if (control_code_ == 0) {
            return std::unexpected(std::string("el teclado no tiene tecla Control"));
        }
        return KeyChoice{control_code_, false};
    }

    // `typing`: the key that enters the character with the locks as they are (Caps Lock
    // turns the a key into "A"). Otherwise the key whose base symbol it is, as shortcuts
    // name keys. `upcoming` is the rest of the text, to bind its missing characters at once.
    ServiceResult<KeyChoice> character_key(char32_t c, std::u32string_view upcoming, bool typing) {
        load_keymap();
        const auto& layout = typing ? typing_keys_ : chord_keys_;
        const auto it = layout.find(c);
        if (it != layout.end() && it->second.place != KeyPlace::Keypad) {
            return it->second.choice;
        }
        if (!bound_.contains(c)) {
            if (auto bound = bind_spares(c, upcoming); !bound) {
                // Without a spare keycode, the keypad still types it everywhere but in terminals.
                if (it != layout.end()) {
                    return it->second.choice;
                }
                return std::unexpected(bound.error());
            }
        }
        const BoundKey& key = bound_.at(c);
        // Caps Lock swaps the levels of a cased key; Shift undoes it.
        return KeyChoice{key.code, key.upper_level != (typing && key.cased && caps_locked_)};
    }

    ServiceResult<void> press_choice(KeyChoice choice) {
        if (choice.shift) {
            if (shift_code_ == 0) {
                return std::unexpected(std::string("el teclado no tiene tecla Mayúsculas"));
            }
            if (auto sent = send(shift_code_, true); !sent) {
                return sent;
            }
        }
        return send(choice.code, true);
    }

    ServiceResult<void> release_choice(KeyChoice choice) {
        if (auto sent = send(choice.code, false); !sent) {
            return sent;
        }
        return choice.shift ? send(shift_code_, false) : ServiceResult<void>{};
    }

    ServiceResult<void> send(KeyCode code, bool down) {
        if (!modifiers_waited_) {
            wait_for_user_modifiers();
        }
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        if (auto synced = sync_errors(); !synced) {
            return std::unexpected(fmt::format("la tecla {} no se pudo enviar: {}", code, synced.error()));
        }
        if (down) {
            held_.push_back(code);
        } else {
            std::erase(held_, code);
        }
        return {};
    }

    ServiceResult<void> sync_errors() {
        XSync(display_, False);
        if (auto error = trap_.take_error()) {
            return std::unexpected(std::move(*error));
        }
        return {};
    }

    void wait_for_user_modifiers() {
        modifiers_waited_ = true;
        const UniqueCPtr<XModifierKeymap, XFreeModifiermap> map{XGetModifierMapping(display_)};
        if (!map) {
            return;
        }
        std::vector<KeyCode> watched;
        for (int row = 0; row < 8; ++row) {
            // Caps Lock is a state, not a held key.
            if (row == LockMapIndex) {
                continue;
            }
            for (int k = 0; k < map->max_keypermod; ++k) {
                const KeyCode code = map->modifiermap[row * map->max_keypermod + k];
                if (code != 0) {
                    watched.push_back(code);
                }
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + MODIFIER_RELEASE_CAP;
        for (;;) {
            std::array<char, 32> keys{};
            XQueryKeymap(display_, keys.data());
            const bool user_holds_one = std::ranges::any_of(watched, [&](KeyCode code) {
                return (static_cast<unsigned char>(keys[code / 8]) & (1u << (code % 8))) != 0 &&
                       std::ranges::find(held_, code) == held_.end();
            });
            if (!user_holds_one) {
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                log_warn(kLogTarget, "teclas modificadoras aún pulsadas tras {} ms; se envía igual",
                         MODIFIER_RELEASE_CAP.count());
                return;
            }
            sleep_(kModifierPoll);
        }
    }

    void load_keymap() {
        if (keymap_loaded_) {
            return;
        }
        keymap_loaded_ = true;
        shift_code_ = XKeysymToKeycode(display_, XK_Shift_L);
        control_code_ = XKeysymToKeycode(display_, XK_Control_L);
        if (control_code_ == 0) {
            control_code_ = XKeysymToKeycode(display_, XK_Control_R);
        }

        int min_code = 0;
        int max_code = 0;
        XDisplayKeycodes(display_, &min_code, &max_code);
        unsigned locked = 0;
        unsigned group = 0;
        XkbStateRec state{};
        if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
            locked = state.locked_mods;
            group = state.group;
        }
        caps_locked_ = (locked & LockMask) != 0;
        // Asked now: the settings page and keyboard changes move the shortcut while the app runs.
        if (shortcut_keys_) {
            shortcut_grabs_ = shortcut_keys_();
        }
        adopt_lent_keys();
        const std::vector<bool> main_block = main_block_codes(display_, min_code, max_code);
        // Of the keys that type a character, the best placed (KeyPlace), the lowest keycode
        // among equals.
        for (int code = min_code; code <= max_code; ++code) {
            const auto key = static_cast<KeyCode>(code);
            if (bound_levels_.contains(key)) {
                continue;  // a character bound for typing, in `bound_`
            }
            for (const unsigned extra : {0u, static_cast<unsigned>(ShiftMask)}) {
                const auto add = [&](std::unordered_map<char32_t, LayoutKey>& layout, unsigned mods, bool typing) {
                    unsigned consumed = 0;
                    KeySym sym = NoSymbol;
                    if (XkbLookupKeySym(display_, key, XkbBuildCoreState(mods, group), &consumed, &sym) == False) {
                        return;
                    }
                    // A Caps Lock the key's type does not use still acts: clients give the upper
                    // case of what the key types (under fr the 2 key types "É", not "é").
                    if ((mods & LockMask) != 0 && (consumed & LockMask) == 0) {
                        KeySym lower = NoSymbol;
                        KeySym upper = NoSymbol;
                        XConvertCase(sym, &lower, &upper);
                        sym = upper;
                    }
                    const auto c = static_cast<char32_t>(xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)));
                    if (c == 0) {
                        return;
                    }
                    const KeyPlace place = IsKeypadKey(sym)                             ? KeyPlace::Keypad
                                           : main_block[static_cast<std::size_t>(code)] ? KeyPlace::MainBlock
                                                                                        : KeyPlace::Elsewhere;
                    const LayoutKey candidate{KeyChoice{key, extra != 0}, place};
                    if (typing && shortcut_takes(candidate.choice)) {
                        return;  // typed elsewhere: on another key, or on a spare keycode
                    }
                    const auto [it, added] = layout.try_emplace(c, candidate);
                    if (!added && candidate.rank() < it->second.rank()) {
                        it->second = candidate;
                    }
                };
                add(typing_keys_, locked | extra, true);
                add(chord_keys_, extra, false);
            }
        }

        int per_code = 0;
        const int count = max_code - min_code + 1;
        const UniqueCPtr<KeySym, XFree> syms{
            XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code), count, &per_code)};
        if (!syms) {
            return;
        }
        for (int i = 0; i < count; ++i) {
            const KeySym* row = syms.get() + static_cast<std::ptrdiff_t>(i) * per_code;
            const auto code = static_cast<KeyCode>(min_code + i);
            if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; }) && !shortcut_holds(code)) {
                spare_codes_.push_back(code);
            }
        }
    }

    bool shortcut_holds(KeyCode code) const {
        return std::ranges::any_of(shortcut_grabs_, [code](const GrabbedKey& g) { return g.keycode == code; });
    }

    // Whether pressing the key as chosen, with the locks as they are, goes to the shortcut's grab
    // (which holds every Caps Lock and Num Lock variant of its modifiers).
    bool shortcut_takes(KeyChoice choice) const {
        const unsigned modifiers = choice.shift ? static_cast<unsigned>(ShiftMask) : 0U;
        return std::ranges::any_of(
            shortcut_grabs_, [&](const GrabbedKey& g) { return g.keycode == choice.code && g.modifiers == modifiers; });
    }

    // Whether a key of the layout other than the keypad's types `c` (with the locks as they are).
    bool typed_off_keypad(char32_t c) const {
        const auto it = typing_keys_.find(c);
        return it != typing_keys_.end() && it->second.place != KeyPlace::Keypad;
    }

    // Binds `c`, and as many of the text's other missing characters as there are free spare
    // keycodes, in one go; when none is free, all are unbound first.
    ServiceResult<void> bind_spares(char32_t c, std::u32string_view upcoming) {
        if (spare_codes_.empty()) {
            return std::unexpected(
                fmt::format("el teclado no tiene {} ni teclas libres para asignarlo", code_point_name(c)));
        }
        std::vector<KeyCode> free_codes;
        for (const KeyCode code : spare_codes_) {
            if (std::ranges::none_of(bound_, [&](const auto& entry) { return entry.second.code == code; })) {
                free_codes.push_back(code);
            }
        }
        if (free_codes.empty()) {
            unbind_spares();
            free_codes = spare_codes_;
        }
        std::size_t used = 0;
        const auto bind = [&](char32_t w) {
            if (used >= free_codes.size() || bound_.contains(w) || typed_off_keypad(w)) {
                return;
            }
            const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(w));
            if (sym == XKB_KEY_NoSymbol) {
                return;
            }
            const KeyCode code = free_codes[used++];
            const xkb_keysym_t lower = xkb_keysym_to_lower(sym);
            const xkb_keysym_t upper = xkb_keysym_to_upper(sym);
            const char32_t lower_char = xkb_keysym_to_utf32(lower);
            const char32_t upper_char = xkb_keysym_to_utf32(upper);
            std::array<KeySym, 2> levels{sym, sym};
            // (A title-case letter such as U+01C5 is neither of its pair: it keeps a key of its own.)
            if (lower != upper && lower_char != 0 && upper_char != 0 && (w == lower_char || w == upper_char)) {
                levels = {lower, upper};
                bound_.emplace(lower_char, BoundKey{code, false, true});
                bound_.emplace(upper_char, BoundKey{code, true, true});
            } else {
                bound_.emplace(w, BoundKey{code, false, false});
            }
            bound_levels_[code] = levels;
            XChangeKeyboardMapping(display_, code, static_cast<int>(levels.size()), levels.data(), 1);
        };
        bind(c);
        if (!bound_.contains(c)) {
            return std::unexpected(fmt::format("el carácter {} no tiene símbolo de teclado", code_point_name(c)));
        }
        for (const char32_t next : upcoming) {
            bind(next);
        }
        if (auto synced = sync_errors(); !synced) {
            return std::unexpected(fmt::format("no se pudo asignar una tecla libre: {}", synced.error()));
        }
        sleep_(kRemapSettle);
        return {};
    }

    // The focused window's client answers a _NET_WM_PING once it has read every event sent to it
    // before: by then it has translated the keys typed with the bindings about to change. False
    // when no such client answers within kPingCap (the fixed drain is all there is then).
    bool focus_client_caught_up() {
        const Window client = focus_client();
        if (client == None) {
            return false;
        }
        const Window root = DefaultRootWindow(display_);
        const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
        // The answer comes to the root window, for the clients that watch its children.
        XSelectInput(display_, root, SubstructureNotifyMask);
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = client;
        request.xclient.message_type = protocols;
        request.xclient.format = 32;
        request.xclient.data.l[0] = static_cast<long>(ping);
        request.xclient.data.l[1] = static_cast<long>(++ping_serial_);
        request.xclient.data.l[2] = static_cast<long>(client);
        XSendEvent(display_, client, False, NoEventMask, &request);
        XFlush(display_);
        bool answered = false;
        const auto deadline = std::chrono::steady_clock::now() + kPingCap;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            XEvent event{};
            while (XCheckTypedWindowEvent(display_, root, ClientMessage, &event)) {
                answered = answered || (event.xclient.message_type == protocols &&
                                        static_cast<Atom>(event.xclient.data.l[0]) == ping &&
                                        static_cast<unsigned long>(event.xclient.data.l[1]) == ping_serial_);
            }
            if (!answered) {
                sleep_(kModifierPoll);
            }
        }
        XSelectInput(display_, root, NoEventMask);
        // Nothing else on this connection reads events: drop what the root window sent meanwhile.
        XSync(display_, True);
        if (!answered) {
            log_warn(kLogTarget, "la ventana activa no respondió en {} ms; se reasignan las teclas igual",
                     std::chrono::duration_cast<std::chrono::milliseconds>(kPingCap).count());
        }
        return answered;
    }

    // The top-level window that holds the keyboard focus and speaks _NET_WM_PING, or None.
    Window focus_client() {
        Window window = None;
        int revert = 0;
        XGetInputFocus(display_, &window, &revert);
        const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
        // The focus may be on a child of the client's top level (GTK focuses one of its own).
        for (int depth = 0; depth < 16 && window != None && window != PointerRoot; ++depth) {
            Atom* raw = nullptr;
            int count = 0;
            if (XGetWMProtocols(display_, window, &raw, &count) != 0) {
                const UniqueCPtr<Atom, XFree> list{raw};
                if (std::find(raw, raw + count, ping) != raw + count) {
                    break;
                }
            }
            Window root = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned int child_count = 0;
            if (XQueryTree(display_, window, &root, &parent, &children, &child_count) == 0) {
                window = None;
                break;
            }
            const UniqueCPtr<Window, XFree> owned{children};
            window = parent == root ? None : parent;
        }
        // A window that went away meanwhile is no answer, and no error for the keys that follow.
        XSync(display_, False);
        if (trap_.take_error()) {
            return None;
        }
        return window == PointerRoot ? None : window;
    }

    void unbind_spares() {
        if (bound_.empty()) {
            return;
        }
        if (!focus_client_caught_up()) {
            sleep_(kRemapDrain);
        }
        KeySym none = NoSymbol;
        for (const auto& entry : bound_levels_) {
            XChangeKeyboardMapping(display_, entry.first, 1, &none, 1);
        }
        bound_.clear();
        bound_levels_.clear();
        static_cast<void>(sync_errors());
    }

    // Takes over the keys an earlier synthesizer left bound on this display, so that they are
    // reused and unbound like this one's own. One the shortcut has grabbed since is only unbound:
    // it stays out of the layout and of the spare keys.
    void adopt_lent_keys() {
        if (lent_.levels.empty() || lent_.display_name != display_name_) {
            return;
        }
        const auto lent = std::exchange(lent_.levels, {});
        for (const auto& [code, levels] : lent) {
            if (!holds_levels(display_, code, levels)) {
                continue;
            }
            bound_levels_[code] = levels;
            if (shortcut_holds(code)) {
                continue;
            }
            spare_codes_.push_back(code);
            const char32_t lower = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(levels[0]));
            const char32_t upper = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(levels[1]));
            if (levels[0] != levels[1]) {
                bound_.try_emplace(lower, BoundKey{code, false, true});
                bound_.try_emplace(upper, BoundKey{code, true, true});
            } else {
                bound_.try_emplace(lower, BoundKey{code, false, false});
            }
        }
    }

    ErrorTrap trap_;    // outlives the connection
    Display* display_;  // closed by the destructor, after the keys are released
    std::string display_name_;
    SleepFunction sleep_;
    LentSpareKeys::State& lent_;  // outlives the synthesizer
    ShortcutKeys shortcut_keys_;
    std::vector<GrabbedKey> shortcut_grabs_;  // as they were when the keymap was loaded
    bool modifiers_waited_ = false;
    unsigned long ping_serial_ = 0;
    bool keymap_loaded_ = false;
    bool caps_locked_ = false;
    KeyCode shift_code_ = 0;
    KeyCode control_code_ = 0;
    std::unordered_map<char32_t, LayoutKey> typing_keys_;
    std::unordered_map<char32_t, LayoutKey> chord_keys_;
    std::vector<KeyCode> spare_codes_;
    std::unordered_map<char32_t, BoundKey> bound_;  // characters on spare keycodes right now
    // The same keys, as bound, and any adopted one the shortcut holds now (to be unbound only).
    std::unordered_map<KeyCode, Levels> bound_levels_;
    std::vector<KeyCode> held_;  // in the order they went down
};

}  // namespace

ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> create_xtest_synthesizer(const std::string& display_name,
                                                                              SleepFunction sleep, LentSpareKeys& lent,
                                                                              ShortcutKeys shortcut_keys) {
    if (ErrorTrap::in_force()) {
        return std::unexpected(std::string("ya hay otro sintetizador de teclas activo"));
    }
    const char* name = display_name.empty() ? nullptr : display_name.c_str();
    const std::string shown = XDisplayName(name);
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        return std::unexpected(shown.empty() ? std::string("no hay pantalla X (DISPLAY no está definido)")
                                             : fmt::format("no se pudo abrir la pantalla X {}", shown));
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == False) {
        XCloseDisplay(display);
        return std::unexpected(fmt::format("la pantalla X {} no tiene la extensión XTEST", shown));
    }
    // Keep working while another client grabs the server.
    XTestGrabControl(display, True);
    // The keys lent on this display wait for the new synthesizer; others go now.
    lent.state_->cancel_timer();
    if (lent.state_->display_name != display_name) {
        lent.state_->unbind_now();
    }
    return std::make_unique<XTestSynthesizer>(display, display_name, std::move(sleep), *lent.state_,
                                              std::move(shortcut_keys));
}

}  // namespace sonvar
