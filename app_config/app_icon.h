// The application's icon, drawn in code so every size comes from one drawing: a tilted white and
// light-blue microphone on a light square with rounded, transparent corners. The 32 x 32 image is
// the default window icon (windows and the tray); the PNG files under icons/ are made from the
// same drawing by tools/make_icons.
#pragma once

#include <cstdint>
#include <vector>

namespace sonvar {

// 8-bit red, green, blue, alpha per pixel (not premultiplied), rows from the top.
struct DefaultWindowIcon {
    int width;
    int height;
    std::vector<std::uint8_t> rgba;
};

inline constexpr int DEFAULT_WINDOW_ICON_SIZE = 32;

// The icon at `size` x `size` pixels (size >= 1), as DefaultWindowIcon's pixels.
[[nodiscard]] std::vector<std::uint8_t> draw_app_icon(int size);

// The 32 x 32 icon: 4,096 bytes.
[[nodiscard]] DefaultWindowIcon default_window_icon();

}  // namespace sonvar
