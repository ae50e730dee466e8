// CoreError: the one error type of every fallible core operation, returned as a value
// (std::expected<T, CoreError>); nothing is thrown across module boundaries.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace sonvar {

// Variants in their fixed order; the numeric values are that order.
enum class CoreErrorKind : std::uint8_t {
    Audio = 0,
    Stt = 1,
    Insert = 2,
    Enhance = 3,
    Model = 4,
    History = 5,
    Settings = 6,
    Io = 7,
};

class CoreError {
public:
    [[nodiscard]] static CoreError audio(std::string message);
    [[nodiscard]] static CoreError stt(std::string message);
    [[nodiscard]] static CoreError insert(std::string message);
    [[nodiscard]] static CoreError enhance(std::string message);
    [[nodiscard]] static CoreError model(std::string message);
    [[nodiscard]] static CoreError history(std::string message);
    [[nodiscard]] static CoreError settings(std::string message);
    // An operating-system error; its description comes from the error's category.
    [[nodiscard]] static CoreError io(std::error_code code);

    [[nodiscard]] CoreErrorKind kind() const noexcept { return kind_; }
    // The message of the seven message variants; for Io, the system's description.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // Meaningful for Io only.
    [[nodiscard]] std::error_code io_code() const noexcept { return io_code_; }

    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    CoreError(CoreErrorKind kind, std::string message, std::error_code io_code = {});

    CoreErrorKind kind_;
    std::string message_;
    std::error_code io_code_;
};

template <typename T>
using CoreResult = std::expected<T, CoreError>;

// "error de audio: no hay micrófono disponible": what logs and the pages show.
[[nodiscard]] std::string core_error_display(const CoreError& error);
// Audio("no hay micrófono disponible"): the diagnostic form, message quoted and escaped.
[[nodiscard]] std::string core_error_debug(const CoreError& error);
// The variant's name as written by core_error_debug ("Audio", "Stt", ...).
[[nodiscard]] std::string_view core_error_kind_name(CoreErrorKind kind);
// A text as a double-quoted literal with quotes, backslashes and control characters escaped.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace sonvar
