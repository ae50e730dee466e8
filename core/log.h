// The process-wide levelled logger. Lines go to one output (standard output in the app):
//   2026-03-05T14:07:09.123456Z  INFO sonvar_voice_lib: message
// Thread-safe: each line is formatted whole and written with one call.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sonvar {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The name of the environment variable holding the filter, e.g. "debug,sonvar_voice_lib=trace".
inline constexpr const char* LOG_FILTER_ENV = "SONVAR_LOG";

class LogFilter {
public:
    struct Directive {
        std::optional<std::string> target;  // none: every target
        LogLevel level;
    };

    // "info": every target at info and above.
    [[nodiscard]] static LogFilter fallback();
    // Comma-separated directives ("debug", "target=level"); empty pieces are dropped. Any
    // piece that does not parse voids the whole text. An empty text is a filter that passes
    // nothing.
    [[nodiscard]] static std::optional<LogFilter> parse(std::string_view text);
    // The filter for the process: from the variable's value, or the fallback when it is absent,
    // not UTF-8 or does not parse.
    [[nodiscard]] static LogFilter from_env_value(const char* value);

    [[nodiscard]] bool enabled(LogLevel level, std::string_view target) const;

private:
    std::vector<Directive> directives_;
};

// Colours are on unless NO_COLOR holds a non-empty UTF-8 text.
[[nodiscard]] bool log_colours_from_env_value(const char* no_color);

// Installs the process-wide logger. Before this, lines go to standard output with the
// fallback filter and no colours.
void log_install(LogFilter filter, bool colours, std::FILE* out);

[[nodiscard]] bool log_enabled(LogLevel level, std::string_view target);
void log_write(LogLevel level, std::string_view target, std::string_view message);

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (log_enabled(level, target)) {
        log_write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace sonvar
