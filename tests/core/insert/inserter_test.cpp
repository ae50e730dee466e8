#include "core/insert/inserter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_insert_platform.h"

namespace sonvar {
namespace {

using fakes::FakeInsertPlatform;
using Journal = std::vector<std::string>;

const ClipboardImage kImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};

struct PasteCase {
    const char* name;
    std::function<void(FakeInsertPlatform&)> arrange;
    Journal journal;
    std::optional<std::string> error;  // none: success
};

TEST(InsertByPaste, StepsInOrderOnEveryPath) {
    const PasteCase cases[] = {
        {"earlier text comes back",
         [](auto& p) { p.clipboard_text = "antes"; },
         {"open", "read_text", "write_text dictado", "sleep 120", "create", "press Control", "click v",
          "release Control", "drop", "sleep 250", "write_text antes"},
         std::nullopt},
        {"text wins over an image, which is not even read",
         [](auto& p) {
             p.clipboard_text = "antes";
             p.clipboard_image = kImage;
         },
         {"open", "read_text", "write_text dictado", "sleep 120", "create", "press Control", "click v",
          "release Control", "drop", "sleep 250", "write_text antes"},
         std::nullopt},
        {"an earlier image comes back",
         [](auto& p) { p.clipboard_image = kImage; },
         {"open", "read_text", "read_image", "write_text dictado", "sleep 120", "create", "press Control", "click v",
          "release Control", "drop", "sleep 250", "write_image 2x1"},
         std::nullopt},
        {"an empty clipboard keeps the dictated text",
         [](auto&) {},
         {"open", "read_text", "read_image", "write_text dictado", "sleep 120", "create", "press Control", "click v",
          "release Control", "drop", "sleep 250"},
         std::nullopt},
        {"no clipboard: nothing else happens",
         [](auto& p) { p.failures["open"] = "sin pantalla"; },
         {"open"},
         "sin acceso al portapapeles: sin pantalla"},
        {"refused write: no keys, no waiting, no restore",
         [](auto& p) {
             p.clipboard_text = "antes";
             p.failures["write_text"] = "rechazado";
         },
         {"open", "read_text", "write_text dictado"},
         "no se pudo escribir el portapapeles: rechazado"},
        {"no permission: both sleeps and the restore still happen",
         [](auto& p) {
             p.clipboard_text = "antes";
             p.failures["create"] = "sin XTEST";
         },
         {"open", "read_text", "write_text dictado", "sleep 120", "create", "sleep 250", "write_text antes"},
         "sin permiso de Accesibilidad: sin XTEST"},
        {"press fails: nothing more is sent",
         [](auto& p) {
             p.clipboard_text = "antes";
             p.failures["press Control"] = "X cayó";
         },
         {"open", "read_text", "write_text dictado", "sleep 120", "create", "press Control", "drop", "sleep 250",
          "write_text antes"},
         "no se pudo enviar ⌘V: X cayó"},
        {"v fails after Control went down: the drop releases Control",
         [](auto& p) {
             p.clipboard_image = kImage;
             p.failures["click v"] = "sin tecla";
         },
         {"open", "read_text", "read_image", "write_text dictado", "sleep 120", "create", "press Control", "click v",
          "drop releases Control", "sleep 250", "write_image 2x1"},
         "no se pudo enviar ⌘V: sin tecla"},
        {"release fails",
         [](auto& p) { p.failures["release Control"] = "X cayó"; },
         {"open", "read_text", "read_image", "write_text dictado", "sleep 120", "create", "press Control", "click v",
          "release Control", "drop releases Control", "sleep 250"},
         "no se pudo enviar ⌘V: X cayó"},
        {"a failed restore is not reported",
         [](auto& p) {
             p.clipboard_text = "antes";
             p.failures["write_text"] = "rechazado";
             p.fail_write_text_call = 2;
         },
         {"open", "read_text", "write_text dictado", "sleep 120", "create", "press Control", "click v",
          "release Control", "drop", "sleep 250", "write_text antes"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInsertPlatform platform;
        c.arrange(platform);
        const auto result = insert_by_paste(platform, "dictado");
        EXPECT_EQ(platform.journal, c.journal);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), CoreError::insert(*c.error));
        } else {
            EXPECT_TRUE(result.has_value()) << core_error_display(result.error());
        }
    }
}

TEST(InsertByPaste, RestoresTheSavedContentsExactly) {
    FakeInsertPlatform with_image;
    with_image.clipboard_image = kImage;
    ASSERT_TRUE(insert_by_paste(with_image, "dictado"));
    EXPECT_EQ(with_image.clipboard_image, kImage);
    EXPECT_FALSE(with_image.clipboard_text);

    // An empty text is still a text: it is written, the chord is sent, and "" comes back.
    FakeInsertPlatform with_empty_text;
    with_empty_text.clipboard_text = "";
    ASSERT_TRUE(insert_by_paste(with_empty_text, ""));
    EXPECT_THAT(with_empty_text.journal, testing::Contains("write_text "));
    EXPECT_THAT(with_empty_text.journal, testing::Contains("click v"));
    EXPECT_EQ(with_empty_text.clipboard_text, "");

    FakeInsertPlatform empty;
    ASSERT_TRUE(insert_by_paste(empty, "dictado"));
    EXPECT_EQ(empty.clipboard_text, "dictado");
}

TEST(InsertByTyping, CreatesTypesAndNeverTouchesTheClipboard) {
    struct Case {
        const char* failure_at;  // nullptr: none
        const char* text;
        Journal journal;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {nullptr, "Ñandú", {"create", "type Ñandú", "drop"}, std::nullopt},
        {nullptr, "", {"create", "type ", "drop"}, std::nullopt},
        {"create", "", {"create"}, "sin permiso de Accesibilidad: boom"},
        {"create", "hola", {"create"}, "sin permiso de Accesibilidad: boom"},
        {"type", "hola", {"create", "type hola", "drop"}, "no se pudo teclear el texto: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeInsertPlatform platform;
        platform.clipboard_text = "antes";
        if (c.failure_at != nullptr) {
            platform.failures[c.failure_at] = "boom";
        }
        const auto result = insert_by_typing(platform, c.text);
        EXPECT_EQ(platform.journal, c.journal);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), CoreError::insert(*c.error));
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
}

// Callers decide whether to point the user at the permission by the word "Accesibilidad".
TEST(Inserters, OnlyTheMissingPermissionMentionsAccesibilidad) {
    const char* failure_points[] = {"open", "write_text", "create", "press Control", "click v", "release Control"};
    for (const char* at : failure_points) {
        SCOPED_TRACE(at);
        FakeInsertPlatform platform;
        platform.failures[at] = "fallo";
        const auto result = insert_by_paste(platform, "x");
        ASSERT_FALSE(result.has_value());
        const std::string text = core_error_display(result.error());
        EXPECT_THAT(text, testing::StartsWith("error de inserción de texto: "));
        EXPECT_EQ(text.find("Accesibilidad") != std::string::npos, std::string_view(at) == "create") << text;
    }
    FakeInsertPlatform typing;
    typing.failures["type"] = "fallo";
    const auto typed = insert_by_typing(typing, "x");
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(core_error_display(typed.error()).find("Accesibilidad"), std::string::npos);
}

TEST(Inserters, NamesAndModes) {
    FakeInsertPlatform platform;
    const PasteInserter paste{platform};
    const TypeInserter type{platform};
    const Inserter* modes[] = {&paste, &type};
    EXPECT_EQ(modes[0]->name(), "paste");
    EXPECT_EQ(modes[1]->name(), "type");

    ASSERT_TRUE(modes[0]->insert("uno"));
    EXPECT_THAT(platform.journal, testing::Contains("click v"));
    platform.journal.clear();
    ASSERT_TRUE(modes[1]->insert("dos"));
    EXPECT_EQ(platform.journal, (Journal{"create", "type dos", "drop"}));
}

}  // namespace
}  // namespace sonvar
