// The desktop clipboard (the X11 CLIPBOARD selection) through GTK: plain text, and images as
// 8-bit RGBA through GdkPixbuf.
//
// X11 keeps no copy of clipboard data: this process serves what it wrote for as long as it
// owns the selection, and serves it from the GTK main loop. Main thread only; GTK must have
// been initialised on the display.
#pragma once

#include <memory>

#include "core/insert/insert_platform.h"

namespace sonvar {

// Fails when GTK has no display open.
[[nodiscard]] ServiceResult<std::unique_ptr<Clipboard>> open_desktop_clipboard();

}  // namespace sonvar
