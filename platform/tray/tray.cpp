#include "platform/tray/tray.h"

#include <libayatana-appindicator/app-indicator.h>
// Xlib's macros after the toolkit's headers.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <string>
#include <system_error>

#include "core/log.h"
#include "core/unique_c_ptr.h"

namespace sonvar {

namespace {

constexpr std::string_view LOG_TARGET = "sonvar_voice_lib";

// Whether an XEmbed system tray serves the default screen (someone owns its
// `_NET_SYSTEM_TRAY_S<n>` selection): there the indicator's fallback icon shows.
bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                              gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    if (connected != FALSE) {
        log_debug(LOG_TARGET, "bandeja del sistema conectada");
    } else if (xembed_tray_present()) {
        log_debug(LOG_TARGET, "sin bandeja StatusNotifier: el icono se muestra en la bandeja XEmbed del escritorio");
    } else {
        log_info(LOG_TARGET,
                 "no hay bandeja del sistema (StatusNotifier) en el escritorio; el icono de la bandeja "
                 "puede no verse");
    }
}

// Writes the icon where the indicator can read it; empty path (and a warning) when it cannot.
std::filesystem::path write_icon(const TraySpec& spec) {
    const auto size = static_cast<std::size_t>(spec.icon_size);
    if (spec.icon_rgba.empty() || spec.icon_size <= 0 || spec.icon_rgba.size() != size * size * 4) {
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(spec.icon_dir, ec);
    const std::filesystem::path file = spec.icon_dir / (spec.id + ".png");
    // The pixbuf only borrows the pixels for the duration of the save.
    const UniqueCPtr<GdkPixbuf, g_object_unref> pixbuf{
        gdk_pixbuf_new_from_data(spec.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_size, spec.icon_size,
                                 spec.icon_size * 4, nullptr, nullptr)};
    GError* raw_error = nullptr;
    if (gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw_error, nullptr) == FALSE) {
        const UniqueCPtr<GError, g_error_free> error{raw_error};
        log_warn(LOG_TARGET, "no se pudo escribir el icono de la bandeja ({}): {}", file.string(),
                 error ? error->message : "");
        return {};
    }
    return file;
}

}  // namespace

namespace {

// Without a StatusNotifier host the indicator falls back to an XEmbed status icon. The library's
// own fallback reads past the end of GTK's icon search path (a crash when that array ends a
// page), so the indicator class here makes the status icon itself, from the icon file.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void popup_tray_menu(AppIndicator* indicator) {
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
}

GtkStatusIcon* status_icon_fallback(AppIndicator* indicator) {
    const gchar* dir = app_indicator_get_icon_theme_path(indicator);
    const gchar* icon = app_indicator_get_icon(indicator);
    GtkStatusIcon* status = nullptr;
    if (dir != nullptr && icon != nullptr && icon[0] != '\0') {
        const std::filesystem::path file = std::filesystem::path(dir) / (std::string(icon) + ".png");
        status = gtk_status_icon_new_from_file(file.c_str());
    } else {
        status = gtk_status_icon_new();
    }
    if (const gchar* title = app_indicator_get_title(indicator); title != nullptr) {
        gtk_status_icon_set_title(status, title);
        gtk_status_icon_set_tooltip_text(status, title);
    }
    g_signal_connect_swapped(status, "activate", G_CALLBACK(popup_tray_menu), indicator);
    g_signal_connect_swapped(status, "popup-menu", G_CALLBACK(popup_tray_menu), indicator);
    gtk_status_icon_set_visible(status, TRUE);
    return status;
}

void status_icon_unfallback(AppIndicator*, GtkStatusIcon* status) {
    gtk_status_icon_set_visible(status, FALSE);
    g_object_unref(status);
}
G_GNUC_END_IGNORE_DEPRECATIONS

GType tray_indicator_type() {
    static const GType type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "SonvarTrayIndicator", sizeof(AppIndicatorClass),
        [](gpointer klass, gpointer) {
            auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
            indicator_class->fallback = status_icon_fallback;
            indicator_class->unfallback = status_icon_unfallback;
        },
        sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
}

void on_item_activate(GtkMenuItem*, gpointer action) {
    auto* run = static_cast<std::function<void()>*>(action);
    if (*run) {
        (*run)();
    }
}
}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TraySpec spec) {
    std::unique_ptr<Tray> tray(new Tray());

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    tray->menu_ = GTK_MENU(menu);
    for (TrayItem& item : spec.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_widget_set_name(entry, item.id.c_str());
        gtk_widget_set_sensitive(entry, TRUE);
        auto action = std::make_unique<std::function<void()>>(std::move(item.activate));
        g_signal_connect(entry, "activate", G_CALLBACK(on_item_activate), action.get());
        tray->actions_.push_back(std::move(action));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    tray->icon_file_ = write_icon(spec);
    auto* indicator = static_cast<AppIndicator*>(g_object_new(tray_indicator_type(), "id", spec.id.c_str(), "category",
                                                              "ApplicationStatus", "icon-name", "", nullptr));
    if (indicator == nullptr) {
        return std::unexpected("no se pudo crear el icono de la bandeja");
    }
    tray->indicator_ = indicator;
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), nullptr);
    if (!tray->icon_file_.empty()) {
        app_indicator_set_icon_theme_path(indicator, tray->icon_file_.parent_path().c_str());
        app_indicator_set_icon_full(indicator, tray->icon_file_.stem().c_str(), spec.title.c_str());
    }
    app_indicator_set_title(indicator, spec.title.c_str());
    app_indicator_set_menu(indicator, tray->menu_);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    if (menu_ != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(menu_));
    }
    if (indicator_ != nullptr) {
        g_signal_handlers_disconnect_by_func(indicator_, reinterpret_cast<gpointer>(on_connection_changed), nullptr);
        g_object_unref(indicator_);
    }
    if (menu_ != nullptr) {
        g_object_unref(menu_);
    }
}

GtkMenu* Tray::menu() const { return indicator_ != nullptr ? app_indicator_get_menu(indicator_) : nullptr; }

bool Tray::connected() const {
    gboolean connected = FALSE;
    if (indicator_ != nullptr) {
        g_object_get(indicator_, "connected", &connected, nullptr);
    }
    return connected != FALSE;
}

}  // namespace sonvar
