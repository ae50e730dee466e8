// Insertion on an X display without the XTEST extension: no synthetic key can reach another
// application, which is this platform's missing Accessibility permission.
#include "core/insert/inserter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/x11/desktop_insert_platform.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar {
namespace {

class NoXTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::init_gtk()) << "no X display; this test runs inside the x_display_no_xtest fixture";
    }

    DesktopInsertPlatform desktop;
    test::RecordingPlatform platform{desktop};
};

TEST_F(NoXTest, PasteWritesWaitsRestoresAndReportsThePermission) {
    ASSERT_TRUE(test::offer_text_from_other_app("antes"));
    const auto result = insert_by_paste(platform, "dictado");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Insert);
    EXPECT_THAT(
        result.error().message(),
        testing::MatchesRegex("sin permiso de Accesibilidad: la pantalla X :[0-9]+ no tiene la extensión XTEST"));
    EXPECT_EQ(platform.journal,
              (std::vector<std::string>{"write_text dictado", "sleep 120", "create", "sleep 250", "write_text antes"}));
    EXPECT_EQ(test::clipboard_text_seen_by_other_app(), "antes");
}

TEST_F(NoXTest, TypingFailsAtOnce) {
    ASSERT_TRUE(test::offer_text_from_other_app("antes"));
    const auto result = insert_by_typing(platform, "dictado");
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message(), testing::StartsWith("sin permiso de Accesibilidad: "));
    EXPECT_EQ(platform.journal, (std::vector<std::string>{"create"}));
    EXPECT_EQ(test::clipboard_text_seen_by_other_app(), "antes");
}

}  // namespace
}  // namespace sonvar
