/*
 * Builds the error values of the core and turns them into two kinds of text. The factories are the
 * way in, since the constructor is private; each pairs a kind with its message. core_error_display
 * puts the kind's Spanish prefix before the message, while core_error_debug writes the variant
 * name and the message as escaped by debug_quote. Both look the kind up in one table, whose rows
 * must stay in the order of the enum.
 */
#include "core/error.h"

#include <array>
#include <cstdio>
#include <utility>

namespace sonvar {

CoreError::CoreError(CoreErrorKind kind, std::string message, std::error_code io_code)
    : kind_(kind), message_(std::move(message)), io_code_(io_code) {}

CoreError CoreError::audio(std::string message) { return {CoreErrorKind::Audio, std::move(message)}; }
CoreError CoreError::stt(std::string message) { return {CoreErrorKind::Stt, std::move(message)}; }
CoreError CoreError::insert(std::string message) { return {CoreErrorKind::Insert, std::move(message)}; }
CoreError CoreError::enhance(std::string message) { return {CoreErrorKind::Enhance, std::move(message)}; }
CoreError CoreError::model(std::string message) { return {CoreErrorKind::Model, std::move(message)}; }
CoreError CoreError::history(std::string message) { return {CoreErrorKind::History, std::move(message)}; }
CoreError CoreError::settings(std::string message) { return {CoreErrorKind::Settings, std::move(message)}; }
// The description is taken from the code's category here and stored, so message() works for Io as
// for the other kinds.
CoreError CoreError::io(std::error_code code) { return {CoreErrorKind::Io, code.message(), code}; }

namespace {

struct KindText {
    std::string_view name;
    std::string_view prefix;
};

// Indexed by the numeric value of the kind: Model is 4 and reads the fifth row. A new kind needs
// its row at the same position.
constexpr std::array<KindText, 8> kKinds{{
    {"Audio", "error de audio: "},
    {"Stt", "error de transcripción: "},
    {"Insert", "error de inserción de texto: "},
    {"Enhance", "error de mejora con IA: "},
    {"Model", "error de modelo: "},
    {"History", "error de historial: "},
    {"Settings", "error de configuración: "},
    {"Io", "error de E/S: "},
}};

const KindText& kind_text(CoreErrorKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i. Invalid bytes
// come back as themselves (one byte) so that nothing is lost from the diagnostic form.
char32_t next_code_point(std::string_view text, std::size_t& i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    length = 1;
    // Only two-byte sequences are decoded: C3 A9 gives (3 << 6) | 0x29 = 0xE9. A lead byte at the
    // very end of the text has no partner and is returned alone.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size()) {
        length = 2;
        return static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu));
    }
    return b0;
}

}  // namespace

std::string_view core_error_kind_name(CoreErrorKind kind) { return kind_text(kind).name; }

std::string core_error_display(const CoreError& error) {
    std::string out{kind_text(error.kind()).prefix};
    out += error.message();
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t cp = next_code_point(text, i, length);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            // The length test tells a C1 control from a raw byte: C2 85 is U+0085 and gets
            // escaped, while an 85 inside a three-byte character has length 1 and is copied.
            default:
                // C0 and C1 controls and DEL are shown as code points, like a debugger would.
                if (cp < 0x20 || cp == 0x7F || (length == 2 && cp >= 0x80 && cp <= 0x9F)) {
                    std::array<char, 16> buf{};
                    std::snprintf(buf.data(), buf.size(), "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf.data();
                } else {
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

// An Io error also shows its numeric code, as in Io(Os { code: 2, message: "..." }).
std::string core_error_debug(const CoreError& error) {
    std::string out{core_error_kind_name(error.kind())};
    out += '(';
    if (error.kind() == CoreErrorKind::Io) {
        out += "Os { code: ";
        out += std::to_string(error.io_code().value());
        out += ", message: ";
        out += debug_quote(error.message());
        out += " }";
    } else {
        out += debug_quote(error.message());
    }
    out += ')';
    return out;
}

}  // namespace sonvar
