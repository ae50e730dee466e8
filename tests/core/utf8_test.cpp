/*
 * Checks the UTF-8 helpers against literal inputs: validation, replacement of malformed bytes with
 * U+FFFD, decoding to code points, and trimming of white space at both ends.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace sonvar {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    // F4 90 would start a value past U+10FFFF, so no two bytes belong together and the last row
    // gives four U+FFFD. Literals break after \xFF because a following b would be read as another
    // hex digit.
    const Case cases[] = {
        {"", true, ""},
        {"héllo 東京 😀", true, "héllo 東京 😀"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", false, "\xEF\xBF\xBD"},  // cut short at the end
        {"\xE6\x9D"
         "x",
         false,
         "\xEF\xBF\xBD"
         "x"},                                                            // one U+FFFD for the maximal subpart
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // EXPECT carries on after a mismatch, so one run reports each bad row by its input.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
    }
}

TEST(Utf8, CodePointsDecodeLikeLossy) {
    EXPECT_EQ(utf8_code_points(""), U"");
    EXPECT_EQ(utf8_code_points("Ñandú — 東京 😀"), U"Ñandú — 東京 😀");
    // The cut-short E6 9D yields one U+FFFD, not two, as in utf8_lossy.
    EXPECT_EQ(utf8_code_points("a\xFF"
                               "b\xE6\x9D"),
              U"a\uFFFDb\uFFFD");
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Inner spaces stay, and an all-space input becomes empty.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\n hola mundo \r\n", "hola mundo"},
        {"\u00a0Alt+Space\u00a0", "Alt+Space"},
        {"\u3000\u2028texto\u2003\u205f", "texto"},
        {"\u200bcero\u200b", "\u200bcero\u200b"},  // zero-width space is not White_Space
        {"é", "é"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace sonvar
