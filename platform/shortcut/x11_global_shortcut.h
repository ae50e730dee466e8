// The global shortcut on X11: a passive key grab on the root window, with the CapsLock/NumLock
// variants so the shortcut works whatever their state. Key events arrive on the GLib main loop
// (a watch on the X connection) and go to the handler with Pressed or Released. Detectable
// auto-repeat is on: a held key repeats presses and never fakes a release. When the keyboard
// mapping changes, every registered shortcut moves to its key's new keycode; one whose key is gone
// waits, not grabbed, for a keyboard that has it, and so does one registered while its key is
// missing (refused to the caller, but kept until unregistered).
//
// Main thread only: create, register, unregister and destroy on the thread that runs the default
// GLib main context.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/error.h"
#include "core/shortcut/accelerator.h"
#include "platform/x11/grabbed_key.h"

namespace sonvar {

class X11GlobalShortcut final : public GlobalShortcutService {
public:
    using Handler = std::function<void(const Accelerator&, ShortcutState)>;

    // Opens its own connection to the display named by DISPLAY.
    [[nodiscard]] static std::expected<std::unique_ptr<X11GlobalShortcut>, std::string> create(Handler handler);
    ~X11GlobalShortcut() override;

    X11GlobalShortcut(const X11GlobalShortcut&) = delete;
    X11GlobalShortcut& operator=(const X11GlobalShortcut&) = delete;

    [[nodiscard]] std::expected<void, std::string> register_shortcut(const Accelerator& accelerator) override;
    [[nodiscard]] std::expected<void, std::string> unregister_shortcut(const Accelerator& accelerator) override;

    // The keys its grabs hold on the display right now: a key synthesized there with those
    // modifiers goes to this grab instead of the focused window. They change with the
    // registrations and the keyboard, so ask again rather than keep them.
    [[nodiscard]] std::vector<GrabbedKey> grabbed_keys() const;

    struct Impl;

private:
    explicit X11GlobalShortcut(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonvar
