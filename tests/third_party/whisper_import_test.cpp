// Proves the whisper.cpp import links and its CPU backend is present.
#include <gtest/gtest.h>

#include <string_view>

#include <whisper.h>

TEST(WhisperImport, LinksAndReportsCpuBackend) {
    const std::string_view info = whisper_print_system_info();
    EXPECT_NE(info.find("CPU"), std::string_view::npos) << info;
    EXPECT_GT(whisper_lang_max_id(), 90);
}
