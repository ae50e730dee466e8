/*
 * Validates, repairs, decodes and trims UTF-8 held in plain byte strings. sequence_length is the
 * single judge of what is valid, and the public functions step through the text by the lengths it
 * reports, directly or through for_each_sequence. decode does no checking and must follow a
 * nonzero length. An invalid part still counts as at least one byte, so the replacing loops move
 * forward on damaged input.
 */
#include "core/utf8.h"

#include <cstdint>

namespace sonvar {

namespace {

// Length of the valid UTF-8 sequence at bytes[i], or 0 when it is invalid; on failure `bad` is
// the length of the maximal invalid subpart (at least 1), which becomes one U+FFFD.
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& bad) {
    const auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(bytes[k]); };
    const unsigned b0 = at(i);
    bad = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    // C0 and C1 could only start overlong forms, and values above F4 would lie beyond U+10FFFF.
    // Those, like a stray continuation byte, fall through to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate.
        lo = b0 == 0xE0 ? 0xA0 : 0x80;
        hi = b0 == 0xED ? 0x9F : 0xBF;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        // F0 needs at least 90 to avoid an overlong form, and F4 at most 8F to stay within
        // U+10FFFF.
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= bytes.size()) {
            bad = k;
            return 0;
        }
        const unsigned b = at(i + k);
        const unsigned low = k == 1 ? lo : 0x80;
        const unsigned high = k == 1 ? hi : 0xBF;
        if (b < low || b > high) {
            // For E2 82 41 the third byte fails at k = 2: E2 82 is one invalid part, and scanning
            // resumes at 41.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// The length must come from sequence_length for the same position. E2 82 AC gives 0x2000 | 0x80 |
// 0x2C = U+20AC.
char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
    const auto at = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
    switch (length) {
        case 1: return at(0);
        case 2: return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
        case 3: return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
        default: return ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    }
}

// Calls valid(start, length) for each valid sequence and invalid() for each maximal invalid
// subpart, in order.
template <typename Valid, typename Invalid>
void for_each_sequence(std::string_view bytes, Valid valid, Invalid invalid) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            invalid();
            i += bad;
        } else {
            valid(i, n);
            i += n;
        }
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // A starting size, not a limit: an invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for_each_sequence(
        bytes, [&](std::size_t i, std::size_t n) { out.append(bytes.substr(i, n)); }, [&] { out += "\xEF\xBF\xBD"; });
    return out;
}

std::u32string utf8_code_points(std::string_view bytes) {
    std::u32string out;
    // Enough for the whole result, since each sequence or invalid part takes at least one byte and
    // yields one code point.
    out.reserve(bytes.size());
    for_each_sequence(
        bytes, [&](std::size_t i, std::size_t n) { out += decode(bytes, i, n); }, [&] { out += U'\uFFFD'; });
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_length(text, start, bad);
        // Invalid bytes are not white space, so they end the trimming and stay in the text.
        if (n == 0 || !is_white_space(decode(text, start, n))) {
            break;
        }
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the last character.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        std::size_t bad = 0;
        const std::size_t n = sequence_length(text, begin, bad);
        // The sequence must reach exactly to end. With E2 80 83 last, begin steps back to E2 and n
        // is 3, so U+2003 is trimmed. An invalid tail gives n = 0, which differs from the length
        // and stops before decode is called.
        if (n != end - begin || !is_white_space(decode(text, begin, n))) {
            break;
        }
        end = begin;
    }
    // The result points into the caller's text and must not outlive it.
    return text.substr(start, end - start);
}

}  // namespace sonvar
