#include "platform/display/x_connection_loss.h"

#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "core/log.h"

namespace sonvar {

namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib";

// Set once before the handler can run; read by it on any thread.
std::atomic<XIOErrorHandler> g_previous{nullptr};

// Why, in words: a server that ended or closed the connection leaves errno at what the last
// read or write met (often EAGAIN, which would mislead); anything else is said as the system says it.
std::string reason(int error) {
    if (error == 0 || error == EAGAIN || error == EPIPE || error == ECONNRESET) {
        return "el servidor terminó o cerró la conexión";
    }
    return std::system_category().message(error);
}

// Several connections can find the server gone at once, on their threads: one line says it.
std::atomic_flag g_reported;

int connection_lost(Display* display) {
    const int error = errno;
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    if (!g_reported.test_and_set()) {
        log_error(kLogTarget, "se perdió la conexión con el servidor X {}: {}; Sonvar Voice termina",
                  name != nullptr ? name : "", reason(error));
    }
    if (const XIOErrorHandler previous = g_previous.load(); previous != nullptr) {
        errno = error;
        return previous(display);
    }
    // No handler before ours (GDK's was not set): end as GDK's does.
    std::_Exit(1);
}

}  // namespace

void install_x_connection_loss_log() { g_previous.store(XSetIOErrorHandler(&connection_lost)); }

}  // namespace sonvar
