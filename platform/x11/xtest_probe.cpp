#include "platform/x11/xtest_probe.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include "core/unique_c_ptr.h"

namespace sonvar {

namespace {

bool has_xtest(Display* display) {
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    return XQueryExtension(display, "XTEST", &opcode, &event_base, &error_base) != False;
}

}  // namespace

bool display_offers_xtest() {
    // GTK's own connection answers from Xlib's extension cache after the first time.
    if (GdkDisplay* gdk = gdk_display_get_default(); gdk != nullptr && GDK_IS_X11_DISPLAY(gdk)) {
        return has_xtest(gdk_x11_display_get_xdisplay(gdk));
    }
    const UniqueCPtr<Display, XCloseDisplay> display(XOpenDisplay(nullptr));
    return display && has_xtest(display.get());
}

}  // namespace sonvar
