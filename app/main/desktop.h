// The composition root: the platform's implementations (PulseAudio, Secret Service, X11
// shortcut and insertion, the GTK HUD window, the tray) wired to the shell and the controller.
// Main thread only; GTK must be initialised.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sonvar {

struct AppContext;
class GlibAppHandle;
class WebShell;
class Tray;

class Desktop {
public:
    struct Options {
        // The per-user data folder; empty: the desktop's own (see app_data_dir).
        std::filesystem::path data_dir;
        // Ends the event loop with this status ("Salir").
        std::function<void(int status)> exit;
    };

    // Builds the shell and its windows, then runs the setup step. The error is the shell's or
    // the setup's text.
    [[nodiscard]] static std::expected<std::unique_ptr<Desktop>, std::string> start(const AppContext& context,
                                                                                    Options options);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    WebShell& shell();
    const std::shared_ptr<GlibAppHandle>& app();
    // The tray icon with its menu; none before setup built it.
    Tray* tray();

    struct Owned;

private:
    explicit Desktop(std::unique_ptr<Owned> owned);
    std::unique_ptr<Owned> owned_;
};

// The process entry's body: logger, context, shell, event loop. Returns the exit status.
int run();

}  // namespace sonvar
