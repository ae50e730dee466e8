// The tray on the rig's display, whose session bus has no StatusNotifier host (as on a bare
// window manager): the menu still works through the indicator; the missing host is logged only
// where no XEmbed system tray takes the fallback icon either.
#include "platform/tray/tray.h"

#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// Xlib's macros after GoogleTest's templates.
#include <X11/Xlib.h>

#include "core/unique_c_ptr.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;

struct MenuEntry {
    std::string id;
    std::string label;
    bool sensitive;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

std::vector<GtkWidget*> items_of(GtkMenu* menu) {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c != nullptr; c = c->next) {
        out.push_back(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    return out;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::init_gtk()) << "no X display"; }

    TraySpec spec() {
        TraySpec s{
            .id = "main-tray", .title = "Sonvar Voice", .icon_rgba = icon_, .icon_size = 2, .icon_dir = dir_ / "icons"};
        for (const auto& [id, label] : {std::pair{"abrir", "Abrir Sonvar Voice"},
                                        {"historial", "Historial"},
                                        {"ajustes", "Ajustes"},
                                        {"salir", "Salir"}}) {
            s.items.push_back({id, label, [this, item = std::string(id)] { activated_.push_back(item); }});
        }
        return s;
    }

    test::TempDir dir_;
    // A 2 x 2 icon: red, green / blue, transparent.
    std::vector<std::uint8_t> icon_{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0};
    std::vector<std::string> activated_;
};

TEST_F(TrayTest, MenuItemsRunTheirActionsInOrder) {
    auto tray = Tray::create(spec());
    ASSERT_TRUE(tray.has_value()) << tray.error();
    GtkMenu* menu = (*tray)->menu();
    ASSERT_NE(menu, nullptr);

    std::vector<MenuEntry> entries;
    for (GtkWidget* item : items_of(menu)) {
        entries.push_back({gtk_widget_get_name(item), gtk_menu_item_get_label(GTK_MENU_ITEM(item)),
                           gtk_widget_get_sensitive(item) != FALSE});
    }
    const std::vector<MenuEntry> expected{{"abrir", "Abrir Sonvar Voice", true},
                                          {"historial", "Historial", true},
                                          {"ajustes", "Ajustes", true},
                                          {"salir", "Salir", true}};
    EXPECT_EQ(entries, expected);

    const std::vector<GtkWidget*> items = items_of(menu);
    for (const std::size_t i : {1u, 3u, 0u, 2u, 1u}) {
        gtk_menu_item_activate(GTK_MENU_ITEM(items[i]));
    }
    EXPECT_EQ(activated_, (std::vector<std::string>{"historial", "salir", "abrir", "ajustes", "historial"}));
}

TEST_F(TrayTest, IconIsWrittenForTheIndicator) {
    auto tray = Tray::create(spec());
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const std::filesystem::path file = (*tray)->icon_file();
    EXPECT_EQ(file, dir_ / "icons" / "main-tray.png");
    GError* error = nullptr;
    const UniqueCPtr<GdkPixbuf, g_object_unref> png{gdk_pixbuf_new_from_file(file.c_str(), &error)};
    ASSERT_NE(png, nullptr) << (error != nullptr ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(png.get()), 2);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png.get()));
    const guchar* pixels = gdk_pixbuf_read_pixels(png.get());
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(png.get()));
    EXPECT_EQ(std::vector<std::uint8_t>(pixels, pixels + 8), std::vector<std::uint8_t>(icon_.begin(), icon_.begin() + 8));
    EXPECT_EQ(std::vector<std::uint8_t>(pixels + stride, pixels + stride + 8),
              std::vector<std::uint8_t>(icon_.begin() + 8, icon_.end()));
}

TEST_F(TrayTest, WithoutIconOrWritableFolderTheTrayStillWorks) {
    TraySpec no_icon = spec();
    no_icon.icon_rgba = {};
    auto tray = Tray::create(std::move(no_icon));
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_TRUE((*tray)->icon_file().empty());

    test::LogCapture log;
    TraySpec unwritable = spec();
    unwritable.icon_dir = "/proc/no-such-folder";
    auto second = Tray::create(std::move(unwritable));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE((*second)->icon_file().empty());
    EXPECT_NE(log.text().find(" WARN sonvar_voice_lib: no se pudo escribir el icono de la bandeja"), std::string::npos)
        << log.text();
    gtk_menu_item_activate(GTK_MENU_ITEM(items_of((*second)->menu()).at(2)));
    EXPECT_EQ(activated_, std::vector<std::string>{"ajustes"});
}

// A minimal XEmbed system tray, as a panel's tray applet is one: it owns the screen's tray
// selection and counts the icons that ask to dock. Its own X connection, like another program.
class XembedTray {
public:
    XembedTray() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, 0);
        selection_ = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(display_, selection_, window_, CurrentTime);
        XSync(display_, False);
    }
    ~XembedTray() {
        if (display_ == nullptr) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    XembedTray(const XembedTray&) = delete;
    XembedTray& operator=(const XembedTray&) = delete;

    [[nodiscard]] bool owns_selection() const {
        return display_ != nullptr && XGetSelectionOwner(display_, selection_) == window_;
    }
    // Requests to dock received so far (opcode SYSTEM_TRAY_REQUEST_DOCK, 0).
    int dock_requests() {
        while (display_ != nullptr && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == opcode_ && event.xclient.data.l[1] == 0) {
                ++docked_;
            }
        }
        return docked_;
    }

private:
    Display* display_;
    Window window_ = 0;
    Atom selection_ = 0;
    Atom opcode_ = 0;
    int docked_ = 0;
};

TEST_F(TrayTest, AnXembedTrayTakesTheIconAndNothingIsSaidOfAMissingTray) {
    XembedTray system_tray;
    ASSERT_TRUE(system_tray.owns_selection());
    test::LogCapture log(*LogFilter::parse("sonvar_voice_lib=debug"));
    auto tray = Tray::create(spec());
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_TRUE(test::pump_until(
        [&] { return log.text().find("el icono se muestra en la bandeja XEmbed") != std::string::npos; }, 20s))
        << log.text();
    EXPECT_TRUE(test::pump_until([&] { return system_tray.dock_requests() > 0; }, 20s))
        << "the fallback icon never asked the system tray to show it";
    EXPECT_FALSE((*tray)->connected());
    EXPECT_EQ(log.text().find("no hay bandeja del sistema"), std::string::npos) << log.text();
}

TEST_F(TrayTest, NoTrayHostIsLoggedAtInfoLevel) {
    test::LogCapture log;
    auto tray = Tray::create(spec());
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const bool logged = test::pump_until(
        [&] { return log.text().find(" INFO sonvar_voice_lib: no hay bandeja del sistema") != std::string::npos; }, 20s);
    EXPECT_TRUE(logged) << log.text();
    EXPECT_FALSE((*tray)->connected());
    EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace sonvar
