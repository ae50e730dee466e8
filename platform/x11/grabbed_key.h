// A key that a passive grab of ours holds on the X display: a synthetic press of it with these
// modifiers goes to the grab, not to the focused window.
#pragma once

#include <cstdint>

namespace sonvar {

struct GrabbedKey {
    std::uint8_t keycode = 0;
    unsigned modifiers = 0;  // the X modifier mask, without the Caps Lock and Num Lock variants
    friend bool operator==(const GrabbedKey&, const GrabbedKey&) = default;
};

}  // namespace sonvar
