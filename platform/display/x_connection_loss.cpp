#include "platform/display/x_connection_loss.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace sonvar {

namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib";

// Set once before the handler can run; read by it on any thread.
std::atomic<XIOErrorHandler> g_previous{nullptr};

// Why, in words, from the connection's own state. errno says nothing here: a server that ends
// or closes the connection shows up as end-of-file, which sets no errno, so it still holds
// whatever the thread's last failed call left (a file not found, EAGAIN from a poll).
// Only what can close a connection that was already open is worded: a bad display name or
// screen fails the connect itself and never reaches this handler.
std::string_view reason(Display* display) {
    switch (display != nullptr ? xcb_connection_has_error(XGetXCBConnection(display)) : XCB_CONN_ERROR) {
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "no hubo memoria para la conexión";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "un pedido superó el largo que el servidor acepta";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
        case XCB_CONN_CLOSED_FDPASSING_FAILED: return "el servidor no admite lo que la conexión pidió";
        default: return "el servidor terminó o cerró la conexión";
    }
}

// Several connections can find the server gone at once, on their threads: one line says it.
std::atomic_flag g_reported;

int connection_lost(Display* display) {
    const int error = errno;
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    if (!g_reported.test_and_set()) {
        log_error(kLogTarget, "se perdió la conexión con el servidor X {}: {}; Sonvar Voice termina",
                  name != nullptr ? name : "", reason(display));
    }
    if (const XIOErrorHandler previous = g_previous.load(); previous != nullptr) {
        errno = error;  // as Xlib left it, for the handler before ours
        return previous(display);
    }
    // No handler before ours (GDK's was not set): end as GDK's does.
    std::_Exit(1);
}

}  // namespace

void install_x_connection_loss_log() { g_previous.store(XSetIOErrorHandler(&connection_lost)); }

}  // namespace sonvar
