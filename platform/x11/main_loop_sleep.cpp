#include "platform/x11/main_loop_sleep.h"

#include <thread>

#include <glib.h>

namespace sonvar {

void sleep_pumping_main_loop(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) {
        return;
    }
    GMainContext* context = g_main_context_default();
    if (g_main_context_acquire(context) == FALSE) {
        std::this_thread::sleep_for(duration);
        return;
    }
    // A timeout source wakes the blocking iteration at the deadline; other sources dispatched
    // in between (including nested ones) cannot end the wait early.
    bool elapsed = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(duration.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &elapsed, nullptr);
    g_source_attach(timer, context);
    while (!elapsed) {
        g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_release(context);
}

}  // namespace sonvar
