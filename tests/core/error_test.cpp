#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace sonvar {
namespace {

struct ErrorCase {
    std::function<CoreError(std::string)> make;
    CoreErrorKind kind;
    const char* display_prefix;
    const char* debug_name;
};

const ErrorCase kCases[] = {
    {CoreError::audio, CoreErrorKind::Audio, "error de audio: ", "Audio"},
    {CoreError::stt, CoreErrorKind::Stt, "error de transcripción: ", "Stt"},
    {CoreError::insert, CoreErrorKind::Insert, "error de inserción de texto: ", "Insert"},
    {CoreError::enhance, CoreErrorKind::Enhance, "error de mejora con IA: ", "Enhance"},
    {CoreError::model, CoreErrorKind::Model, "error de modelo: ", "Model"},
    {CoreError::history, CoreErrorKind::History, "error de historial: ", "History"},
    {CoreError::settings, CoreErrorKind::Settings, "error de configuración: ", "Settings"},
};

TEST(CoreError, EveryMessageVariantDisplaysPrefixAndMessage) {
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        const auto& c = kCases[i];
        SCOPED_TRACE(c.debug_name);
        const CoreError e = c.make("no hay micrófono disponible");
        EXPECT_EQ(static_cast<std::size_t>(e.kind()), i) << "variants keep their order";
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(core_error_display(e), std::string(c.display_prefix) + "no hay micrófono disponible");
        EXPECT_EQ(core_error_debug(e), std::string(c.debug_name) + "(\"no hay micrófono disponible\")");
        // An empty message leaves the prefix, colon and space.
        EXPECT_EQ(core_error_display(c.make("")), c.display_prefix);
        EXPECT_EQ(core_error_debug(c.make("")), std::string(c.debug_name) + "(\"\")");
    }
}

TEST(CoreError, QuotesAndLineBreaksStayInDisplayAndAreEscapedInDebug) {
    const std::string message = "no se pudo borrar: \"x\"\nlínea\t2 \\ fin\x01\x7f";
    const CoreError e = CoreError::history(message);
    EXPECT_EQ(core_error_display(e), "error de historial: " + message);
    EXPECT_EQ(core_error_debug(e), R"(History("no se pudo borrar: \"x\"\nlínea\t2 \\ fin\u{1}\u{7f}"))");
}

TEST(CoreError, IoUsesTheSystemDescription) {
    const CoreError e = CoreError::io(std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(e.kind(), CoreErrorKind::Io);
    EXPECT_EQ(core_error_display(e), std::string("error de E/S: ") + std::strerror(ENOENT));
    EXPECT_EQ(core_error_debug(e), std::string("Io(Os { code: 2, message: \"") + std::strerror(ENOENT) + "\" })");
}

}  // namespace
}  // namespace sonvar
