// The floor for the shell's start-up and memory benchmarks: the least a WebKitGTK program can do
// to show the same packed index page. One window of the main window's size and title, one web
// view, the packed table served on a custom scheme. No IPC, events, HUD, tray or policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app_config/asset_table.h"

namespace {

const sonvar::AssetTable kPages = sonvar::AssetTable::packed();

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string scratch;
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string_view key = sonvar::AssetTable::page_key(path != nullptr ? path : "", scratch);
    const sonvar::PackedAsset* asset = kPages.find(key);
    auto body = asset != nullptr ? kPages.get(key) : std::nullopt;
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    const std::string type(asset->content_type);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "sonvar", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Sonvar Voice");
    gtk_window_set_default_size(GTK_WINDOW(window), 860, 640);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "sonvar://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
