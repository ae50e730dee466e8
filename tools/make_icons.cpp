// make_icons <icons folder>
//
// Writes the application's PNG icons from the drawing in app_config/app_icon.cpp: 32x32.png,
// 128x128.png and 128x128@2x.png (256 x 256). The files are committed; run it again after
// changing the drawing (tests check that the files match it).
#include <cstdio>
#include <filesystem>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app_config/app_icon.h"
#include "core/unique_c_ptr.h"

namespace {

struct IconFile {
    const char* name;
    int size;
};
constexpr IconFile ICON_FILES[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons <icons folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const IconFile& file : ICON_FILES) {
        const std::vector<std::uint8_t> rgba = sonvar::draw_app_icon(file.size);
        const sonvar::UniqueCPtr<GdkPixbuf, g_object_unref> pixbuf{gdk_pixbuf_new_from_data(
            rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, file.size, file.size, file.size * 4, nullptr, nullptr)};
        GError* error = nullptr;
        const std::string path = (folder / file.name).string();
        if (gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr) == FALSE) {
            std::fprintf(stderr, "make_icons: %s: %s\n", path.c_str(), error->message);
            g_error_free(error);
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
