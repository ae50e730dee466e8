#include "core/log.h"

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/utf8.h"

namespace sonvar {

namespace {

std::optional<LogLevel> parse_level(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kNames{{
        {"trace", LogLevel::Trace},
        {"debug", LogLevel::Debug},
        {"info", LogLevel::Info},
        {"warn", LogLevel::Warn},
        {"error", LogLevel::Error},
    }};
    for (const auto& [name, level] : kNames) {
        if (word.size() == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < word.size(); ++i) {
                const char c = word[i];
                const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                same = same && lower == name[i];
            }
            if (same) {
                return level;
            }
        }
    }
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    for (const char c : target) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

constexpr std::array<std::string_view, 5> kLevelText{"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::array<std::string_view, 5> kLevelColour{"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};

struct Logger {
    std::shared_mutex mutex;
    LogFilter filter = LogFilter::fallback();
    bool colours = false;
    std::FILE* out = stdout;
};

Logger& logger() {
    static Logger instance;
    return instance;
}

}  // namespace

LogFilter LogFilter::fallback() {
    LogFilter f;
    f.directives_.push_back({std::nullopt, LogLevel::Info});
    return f;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter f;
    while (!text.empty() || !f.directives_.empty()) {
        const auto comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                if (const auto level = parse_level(piece)) {
                    f.directives_.push_back({std::nullopt, *level});
                } else if (valid_target(piece)) {
                    // A bare target logs everything of that target.
                    f.directives_.push_back({std::string(piece), LogLevel::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = piece.substr(0, eq);
                const auto level = parse_level(piece.substr(eq + 1));
                if (!level || !valid_target(target)) {
                    return std::nullopt;
                }
                f.directives_.push_back({std::string(target), *level});
            }
        }
        if (text.empty() && comma == std::string_view::npos) {
            break;
        }
    }
    return f;
}

LogFilter LogFilter::from_env_value(const char* value) {
    if (value == nullptr || !is_valid_utf8(value)) {
        return fallback();
    }
    if (auto parsed = parse(value)) {
        return std::move(*parsed);
    }
    return fallback();
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
    // The most specific directive wins: the longest target that prefixes this one, then a bare
    // level. No matching directive means nothing is logged for the target.
    const Directive* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& d : directives_) {
        if (!d.target) {
            if (best == nullptr) {
                best = &d;
            }
            continue;
        }
        if (target.starts_with(*d.target) && (best == nullptr || !best->target || d.target->size() >= best_length)) {
            best = &d;
            best_length = d.target->size();
        }
    }
    return best != nullptr && level >= best->level;
}

bool log_colours_from_env_value(const char* no_color) {
    if (no_color == nullptr || !is_valid_utf8(no_color)) {
        return true;
    }
    return no_color[0] == '\0';
}

void log_install(LogFilter filter, bool colours, std::FILE* out) {
    Logger& l = logger();
    std::unique_lock lock(l.mutex);
    l.filter = std::move(filter);
    l.colours = colours;
    l.out = out;
}

bool log_enabled(LogLevel level, std::string_view target) {
    Logger& l = logger();
    std::shared_lock lock(l.mutex);
    return l.filter.enabled(level, target);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);

    Logger& l = logger();
    std::shared_lock lock(l.mutex);
    const auto index = static_cast<std::size_t>(level);
    std::string line;
    if (l.colours) {
        line = fmt::format("\x1b[2m{}.{:06}Z\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp.data(), micros,
                           kLevelColour.at(index), kLevelText.at(index), target, message);
    } else {
        line = fmt::format("{}.{:06}Z {} {}: {}\n", stamp.data(), micros, kLevelText.at(index), target, message);
    }
    std::fwrite(line.data(), 1, line.size(), l.out);
    std::fflush(l.out);
}

}  // namespace sonvar
