#include "platform/x11/desktop_clipboard.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "core/unique_c_ptr.h"

namespace sonvar {
namespace {

using GString_ = UniqueCPtr<gchar, g_free>;
using Pixbuf = UniqueCPtr<GdkPixbuf, g_object_unref>;
using TargetList = UniqueCPtr<GtkTargetList, gtk_target_list_unref>;

std::optional<ClipboardImage> to_rgba(GdkPixbuf* source) {
    if (gdk_pixbuf_get_colorspace(source) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(source) != 8) {
        return std::nullopt;
    }
    // add_alpha copies; an opaque image gets alpha 255.
    const Pixbuf rgba{gdk_pixbuf_get_has_alpha(source) != FALSE ? GDK_PIXBUF(g_object_ref(source))
                                                                : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0)};
    if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4) {
        return std::nullopt;
    }
    const int width = gdk_pixbuf_get_width(rgba.get());
    const int height = gdk_pixbuf_get_height(rgba.get());
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
    const auto row_bytes = static_cast<std::size_t>(width) * 4;
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());

    ClipboardImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.resize(row_bytes * static_cast<std::size_t>(height));
    // Rows are padded to the stride, except possibly the last.
    for (std::size_t y = 0; y < image.height; ++y) {
        std::memcpy(image.rgba.data() + y * row_bytes, pixels + y * stride, row_bytes);
    }
    return image;
}

// Takes the selection for `payload`, offered in every format of `targets`; GTK calls `serve`
// for each request and `drop` once another owner takes over. On failure the payload stays
// with the caller.
bool take_selection(GtkClipboard* clipboard, GtkTargetList* targets, GtkClipboardGetFunc serve,
                    GtkClipboardClearFunc drop, gpointer payload) {
    gint count = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
    const gboolean owned = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count), serve, drop, payload);
    gtk_target_table_free(table, count);
    return owned != FALSE;
}

class DesktopClipboard final : public Clipboard {
public:
    explicit DesktopClipboard(GtkClipboard* clipboard) : clipboard_(clipboard) {}

    std::optional<std::string> read_text() override {
        // Runs a nested main loop until the owner answers (or GTK gives up on it).
        const GString_ text{gtk_clipboard_wait_for_text(clipboard_)};
        if (!text) {
            return std::nullopt;
        }
        return std::string(text.get());
    }

    std::optional<ClipboardImage> read_image() override {
        const Pixbuf pixbuf{gtk_clipboard_wait_for_image(clipboard_)};
        if (!pixbuf) {
            return std::nullopt;
        }
        return to_rgba(pixbuf.get());
    }

    ServiceResult<void> write_text(std::string_view text) override {
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            return std::unexpected(std::string("el texto es demasiado largo para el portapapeles"));
        }
        const TargetList targets{gtk_target_list_new(nullptr, 0)};
        gtk_target_list_add_text_targets(targets.get(), 0);
        // Once the selection is taken, GTK owns the copy and frees it through the clear function.
        auto payload = std::make_unique<std::string>(text);
        const bool owned = take_selection(
            clipboard_, targets.get(),
            [](GtkClipboard*, GtkSelectionData* data, guint, gpointer owned_text) {
                const auto* served = static_cast<const std::string*>(owned_text);
                gtk_selection_data_set_text(data, served->data(), static_cast<gint>(served->size()));
            },
            [](GtkClipboard*, gpointer owned_text) {
                const std::unique_ptr<std::string> dropped{static_cast<std::string*>(owned_text)};
            },
            payload.get());
        if (!owned) {
            return std::unexpected(std::string("el servidor X no cedió el portapapeles"));
        }
        (void)payload.release();
        return {};
    }

    ServiceResult<void> write_image(const ClipboardImage& image) override {
        const auto row_bytes = static_cast<std::size_t>(image.width) * 4;
        if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 || image.height > INT_MAX ||
            image.rgba.size() != row_bytes * image.height) {
            return std::unexpected(std::string("la imagen no tiene un tamaño válido"));
        }
        UniqueCPtr<GBytes, g_bytes_unref> bytes{g_bytes_new(image.rgba.data(), image.rgba.size())};
        Pixbuf pixbuf{gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(row_bytes))};
        if (!pixbuf) {
            return std::unexpected(std::string("no se pudo crear la imagen"));
        }
        // Offered in every format GdkPixbuf can write (PNG among them); converted on request.
        const TargetList targets{gtk_target_list_new(nullptr, 0)};
        gtk_target_list_add_image_targets(targets.get(), 0, TRUE);
        const bool owned = take_selection(
            clipboard_, targets.get(),
            [](GtkClipboard*, GtkSelectionData* data, guint, gpointer owned_pixbuf) {
                gtk_selection_data_set_pixbuf(data, static_cast<GdkPixbuf*>(owned_pixbuf));
            },
            [](GtkClipboard*, gpointer owned_pixbuf) { g_object_unref(owned_pixbuf); }, pixbuf.get());
        if (!owned) {
            return std::unexpected(std::string("el servidor X no cedió el portapapeles"));
        }
        static_cast<void>(pixbuf.release());  // now GTK's, unreferenced by the clear callback
        return {};
    }

private:
    GtkClipboard* clipboard_;  // owned by GTK for the life of the display
};

}  // namespace

ServiceResult<std::unique_ptr<Clipboard>> open_desktop_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        return std::unexpected(std::string("no hay conexión con la pantalla X"));
    }
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) {
        return std::unexpected(std::string("la pantalla no ofrece portapapeles"));
    }
    return std::make_unique<DesktopClipboard>(clipboard);
}

}  // namespace sonvar
