// The icon drawing and the committed PNG files made from it.
#include "app_config/app_icon.h"

#include <cstdlib>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/unique_c_ptr.h"

namespace sonvar {
namespace {

std::uint8_t alpha_at(const std::vector<std::uint8_t>& rgba, int size, int x, int y) {
    return rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4 + 3];
}

TEST(AppIcon, DefaultWindowIconIs32By32Rgba) {
    const DefaultWindowIcon icon = default_window_icon();
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Curved transparent corners around an opaque light square.
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
        EXPECT_EQ(alpha_at(icon.rgba, 32, x, y), 0) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{16, 16}, {3, 16}, {16, 3}, {28, 28}}) {
        EXPECT_EQ(alpha_at(icon.rgba, 32, x, y), 255) << x << "," << y;
    }
}

// The committed files are what the drawing makes now (tools/make_icons writes them).
TEST(AppIcon, CommittedPngsMatchTheDrawing) {
    struct File {
        const char* name;
        int size;
    };
    for (const File file : {File{"32x32.png", 32}, File{"128x128.png", 128}, File{"128x128@2x.png", 256}}) {
        const std::string path = std::string(std::getenv("SONVAR_SOURCE_DIR")) + "/icons/" + file.name;
        GError* error = nullptr;
        const UniqueCPtr<GdkPixbuf, g_object_unref> png{gdk_pixbuf_new_from_file(path.c_str(), &error)};
        ASSERT_NE(png, nullptr) << path << ": " << (error != nullptr ? error->message : "");
        ASSERT_EQ(gdk_pixbuf_get_width(png.get()), file.size) << file.name;
        ASSERT_EQ(gdk_pixbuf_get_height(png.get()), file.size) << file.name;
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png.get())) << file.name;
        const std::vector<std::uint8_t> drawn = draw_app_icon(file.size);
        const guchar* pixels = gdk_pixbuf_read_pixels(png.get());
        const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(png.get()));
        const auto n = static_cast<std::size_t>(file.size);
        std::size_t differing = 0;
        for (std::size_t y = 0; y < n; ++y) {
            for (std::size_t i = 0; i < n * 4; ++i) {
                // One step of rounding is allowed: floating-point results may differ by a hair
                // between builds.
                differing += std::abs(int{pixels[y * stride + i]} - int{drawn[y * n * 4 + i]}) > 1 ? 1u : 0u;
            }
        }
        EXPECT_EQ(differing, 0u) << file.name << " is out of date: run tools/make_icons icons";
    }
}

}  // namespace
}  // namespace sonvar
