// Waiting on the main thread without freezing the desktop side of the process.
#pragma once

#include <chrono>

namespace sonvar {

// Sleeps for `duration` while dispatching the default GLib main context, so that windows
// redraw and X11 selection requests (another application fetching clipboard data this process
// owns) are answered meanwhile. Call only on the main thread. Falls back to a plain sleep when
// another thread owns the default context.
void sleep_pumping_main_loop(std::chrono::milliseconds duration);

}  // namespace sonvar
