// Small UTF-8 helpers shared by the core services.
#pragma once

#include <string>
#include <string_view>

namespace sonvar {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// The code points of the text, decoded like utf8_lossy.
[[nodiscard]] std::u32string utf8_code_points(std::string_view bytes);
// Removes leading and trailing Unicode White_Space characters (ASCII blanks, NBSP, U+2000..U+200A,
// line/paragraph separators, ideographic space, ...). Input must be valid UTF-8.
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

}  // namespace sonvar
