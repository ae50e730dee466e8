// A window of the shell as the application's handlers see it: no GTK or WebKit types.
#pragma once

#include <string>
#include <string_view>

namespace sonvar {

class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    [[nodiscard]] virtual const std::string& label() const = 0;
    virtual void show() = 0;
    // Brings the window to the front with the keyboard focus.
    virtual void set_focus() = 0;
    virtual void hide() = 0;
    [[nodiscard]] virtual bool visible() const = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
    // Set by a handler of CloseRequested to keep the window.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

}  // namespace sonvar
