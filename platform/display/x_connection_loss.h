// A lost X server connection said in the log. Without a display the program cannot go on, and
// GDK's own handler ends it (status 1) with a line only the debug level shows; this one logs
// the reason at error level first, then lets GDK's end the process as before.
//
//   gtk_init_check(...);
//   install_x_connection_loss_log();   // after GDK has set its own handler
//
// Xlib's handler is process-wide: it covers every connection of the process (GDK's and the
// platform layers' own), on whichever thread notices the loss first.
#pragma once

namespace sonvar {

// Call on the main thread after GTK is initialised, once.
void install_x_connection_loss_log();

}  // namespace sonvar
