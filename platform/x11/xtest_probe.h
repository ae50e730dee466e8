// Whether synthetic keystrokes can reach other applications: on X11 that is the XTEST extension
// of the display, the stand-in for an accessibility permission. Asks nothing of the user.
#pragma once

namespace sonvar {

// The display GTK has open, else $DISPLAY. False when no display can be opened. Main thread
// when GTK is in use.
[[nodiscard]] bool display_offers_xtest();

}  // namespace sonvar
