// ErrorTrap: catches the errors that requests on one X connection cause while it lives.
//
// Xlib reports errors through one process-wide handler whose default ends the process. While a
// trap lives, the errors of its connection are kept in it; others go to the handler installed
// before (GDK's). Traps nest, the inner one going first; the handler is given no context, hence
// the one pointer to the innermost trap, shared by every X layer of the process. Main thread only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <X11/Xlib.h>

#include <fmt/format.h>

namespace sonvar {

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display)
        : display_(display), outer_(innermost_), previous_(XSetErrorHandler(&ErrorTrap::handle)) {
        innermost_ = this;
    }

    ~ErrorTrap() {
        XSetErrorHandler(previous_);
        innermost_ = outer_;
    }

    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Whether a trap lives anywhere in the process.
    [[nodiscard]] static bool in_force() { return innermost_ != nullptr; }

    // Waits until the server has handled every request sent so far; the code of the first error
    // since the last call (Success when there was none), which it forgets.
    [[nodiscard]] int sync() {
        XSync(display_, False);
        return std::exchange(code_, Success);
    }

    // The first error since the last call, described; nothing when there was none.
    [[nodiscard]] std::optional<std::string> take_error() {
        if (code_ == Success) {
            return std::nullopt;
        }
        std::array<char, 256> text{};
        XGetErrorText(display_, code_, text.data(), static_cast<int>(text.size()));
        code_ = Success;
        return fmt::format("error de X {} (petición {})", text.data(), request_);
    }

private:
    static int handle(Display* display, XErrorEvent* event) {
        ErrorTrap* trap = innermost_;
        for (; trap->display_ != display && trap->outer_ != nullptr; trap = trap->outer_) {}
        if (trap->display_ != display) {
            return trap->previous_ != nullptr ? trap->previous_(display, event) : 0;
        }
        if (trap->code_ == Success) {
            trap->code_ = event->error_code;
            trap->request_ = event->request_code;
        }
        return 0;
    }

    static inline ErrorTrap* innermost_ = nullptr;

    Display* display_;
    ErrorTrap* outer_;
    XErrorHandler previous_;  // the outer trap's handler (this one's), or what came before any
    int code_ = Success;
    int request_ = 0;
};

}  // namespace sonvar
