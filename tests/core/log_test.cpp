#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace sonvar {
namespace {

TEST(LogFilter, DirectivesAndFallback) {
    struct Case {
        const char* value;  // nullptr: the variable is absent
        LogLevel level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {nullptr, LogLevel::Info, "sonvar_voice_lib", true},
        {nullptr, LogLevel::Debug, "sonvar_voice_lib", false},
        {nullptr, LogLevel::Error, "x", true},
        {"", LogLevel::Error, "sonvar_voice_lib", false},  // empty: nothing at all
        {"debug,sonvar_voice_lib=trace", LogLevel::Trace, "sonvar_voice_lib", true},
        {"debug,sonvar_voice_lib=trace", LogLevel::Trace, "sonvar_voice_lib::state", true},
        {"debug,sonvar_voice_lib=trace", LogLevel::Trace, "sonvar_voice_core::download", false},
        {"debug,sonvar_voice_lib=trace", LogLevel::Debug, "sonvar_voice_core::download", true},
        {"info,sonvar_voice_lib=loud", LogLevel::Debug, "sonvar_voice_lib", false},  // bad piece voids all
        {"info,sonvar_voice_lib=loud", LogLevel::Info, "x", true},
        {"sonvar_voice_core=warn", LogLevel::Error, "sonvar_voice_lib", false},  // no matching directive
        {"sonvar_voice_core=warn", LogLevel::Warn, "sonvar_voice_core::audio::capture", true},
        {",,warn,", LogLevel::Warn, "x", true},
        {",,warn,", LogLevel::Info, "x", false},
        {"DEBUG", LogLevel::Debug, "x", true},
        {"\xff\xfe", LogLevel::Info, "x", true},  // not UTF-8: fallback
        {"\xff\xfe", LogLevel::Debug, "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(absent)" : c.value);
        EXPECT_EQ(LogFilter::from_env_value(c.value).enabled(c.level, c.target), c.enabled) << c.target;
    }
}

TEST(LogFilter, NoColorDecision) {
    EXPECT_TRUE(log_colours_from_env_value(nullptr));
    EXPECT_TRUE(log_colours_from_env_value(""));
    EXPECT_FALSE(log_colours_from_env_value("1"));
    EXPECT_TRUE(log_colours_from_env_value("\xff"));
}

std::string capture(bool colours, auto write) {
    std::FILE* f = std::tmpfile();
    log_install(LogFilter::fallback(), colours, f);
    write();
    log_install(LogFilter::fallback(), false, stdout);
    std::rewind(f);
    std::string out;
    char buf[512];
    while (const auto n = std::fread(buf, 1, sizeof buf, f)) {
        out.append(buf, n);
    }
    std::fclose(f);
    return out;
}

TEST(Logger, LineFormat) {
    const std::string out = capture(false, [] {
        log_info("sonvar_voice_lib", "dictado: {}", "hola");
        log_warn("sonvar_voice_lib::state", "aviso");
        log_error("sonvar_voice_core::download", "fallo {}", 3);
        log_debug("sonvar_voice_lib", "oculto");
    });
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        const auto nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    // 2026-03-05T14:07:09.123456Z: digits everywhere but at the separators.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    for (const auto& l : lines) {
        ASSERT_GT(l.size(), shape.size());
        for (std::size_t i = 0; i < shape.size(); ++i) {
            EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(l[i])) != 0 : l[i] == shape[i]) << l;
        }
    }
    EXPECT_THAT(lines[0], ::testing::EndsWith(" INFO sonvar_voice_lib: dictado: hola"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" WARN sonvar_voice_lib::state: aviso"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("ERROR sonvar_voice_core::download: fallo 3"));
}

TEST(Logger, ColoursAreEscapeSequencesEvenInAFile) {
    const std::string out = capture(true, [] { log_info("t", "m"); });
    EXPECT_THAT(out, ::testing::HasSubstr("\x1b["));
    EXPECT_THAT(out, ::testing::HasSubstr("m\n"));
}

}  // namespace
}  // namespace sonvar
