// Insertion in a session with no X display at all (DISPLAY is empty for this binary).
#include "core/insert/inserter.h"

#include <gtest/gtest.h>

#include "platform/x11/desktop_insert_platform.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar {
namespace {

TEST(NoDisplay, PasteHasNoClipboardAndTypingNoPermission) {
    ASSERT_FALSE(test::init_gtk());
    DesktopInsertPlatform platform;

    const auto pasted = insert_by_paste(platform, "dictado");
    ASSERT_FALSE(pasted.has_value());
    EXPECT_EQ(pasted.error(), CoreError::insert("sin acceso al portapapeles: no hay conexión con la pantalla X"));

    const auto typed = insert_by_typing(platform, "dictado");
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error(),
              CoreError::insert("sin permiso de Accesibilidad: no hay pantalla X (DISPLAY no está definido)"));
}

}  // namespace
}  // namespace sonvar
