// The pages' questions as the app's own dialogs, in the real application on the rig's display:
// "Vaciar todo" on the history page asks in a modal dialog titled with the product name, over the
// main window, with buttons in the page's language; the answer, given by a pointer click through
// the X server, decides what happens to the history database.
//
// With SONVAR_SCREENSHOT_DIR set, the cases leave pictures of the dialog there (docs/).
#include "tests/app/pages/main_page_fixture.h"
#include "tests/fixtures/run_process.h"
// Xlib's macros after GoogleTest's templates (the fixture brings both).
#include <gdk/gdkx.h>

namespace sonvar::test {
namespace {

GtkWindow* toplevel_where(const std::function<bool(GtkWindow*)>& wanted) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
        if (wanted(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
    }
    g_list_free(toplevels);
    return found;
}

GtkWindow* main_window() {
    return toplevel_where([](GtkWindow* w) { return g_strcmp0(gtk_window_get_role(w), "main") == 0; });
}

Display* x_display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The app's message dialog, if it has one.
GtkMessageDialog* open_dialog() {
    return GTK_MESSAGE_DIALOG(toplevel_where([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }));
}

// The app's message dialog once the X server shows it: the window manager has placed it by then,
// so a click lands where the button is.
GtkMessageDialog* shown_dialog() {
    GtkMessageDialog* dialog = open_dialog();
    GdkWindow* window = dialog != nullptr ? gtk_widget_get_window(GTK_WIDGET(dialog)) : nullptr;
    if (window == nullptr) return nullptr;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(x_display(), gdk_x11_window_get_xid(window), &attributes) == 0) return nullptr;
    return attributes.map_state == IsViewable ? dialog : nullptr;
}

std::string text_of(GtkMessageDialog* dialog) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

// The label of the dialog's button for `response`; empty when it has none.
std::string label_for(GtkMessageDialog* dialog, GtkResponseType response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

Window xid(GtkWindow* window) { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))); }

// What the X server says the dialog stands over (WM_TRANSIENT_FOR), as the window manager reads it.
Window transient_for_on_the_server(GtkWindow* window) {
    Window parent = None;
    if (XGetTransientForHint(x_display(), xid(window), &parent) == 0) return None;
    return parent;
}

// A click at the middle of the button, made by the pointer through the X server. The point is
// taken in the dialog's own window, so wherever the window manager puts the dialog, it holds.
void click_button(GtkMessageDialog* dialog, GtkResponseType response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    ASSERT_NE(button, nullptr);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(button, GTK_WIDGET(dialog), gtk_widget_get_allocated_width(button) / 2,
                                                 gtk_widget_get_allocated_height(button) / 2, &x, &y));
    const std::string command = "xdotool mousemove --sync --window " + std::to_string(xid(GTK_WINDOW(dialog))) + " " +
                                std::to_string(x) + " " + std::to_string(y) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

class PageDialogs : public MainPageOnTheRig {
protected:
    // Dictations stored by another program while the app runs.
    void store_dictations() {
        const auto added = run_process(
            {"sqlite3", (dir_ / "history.db").string(),
             "INSERT INTO dictations (text, engine, audio_secs, created_at) VALUES "
             "('Recordame llamar a Marta mañana a las diez.', 'whisper-local/large-v3-turbo-q5_0', 3.2, 1765890000000),"
             "('El informe queda listo para el viernes.', 'whisper-local/large-v3-turbo-q5_0', 2.5, 1765893600000);"});
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }

    int stored_rows() {
        const auto counted = run_process(
            {"sqlite3", (dir_ / "history.db").string(), "SELECT count(*) FROM dictations;"});
        EXPECT_EQ(counted.exit_code, 0) << counted.err;
        return std::atoi(counted.out.c_str());
    }

    // Presses the page's button and waits for the dialog. The script that presses it ends only
    // once the dialog is answered: the page stops at its question.
    GtkMessageDialog* ask_with(const std::string& label) {
        if (pictures_wanted()) page_on_the_screen();
        pressing_ = run_script(std::string(kPrelude) + "await click(" + nlohmann::json(label).dump() +
                               "); return true;");
        GtkMessageDialog* dialog = nullptr;
        EXPECT_TRUE(pump_until([&] { return (dialog = shown_dialog()) != nullptr; }, 30s)) << "no dialog for " << label;
        return dialog;
    }

    // Clicks the button, then waits for the dialog to go and for the page to go on from its question.
    void answer(GtkMessageDialog* dialog, GtkResponseType response) {
        click_button(dialog, response);
        ASSERT_TRUE(pump_until([] { return open_dialog() == nullptr; }, 30s)) << "the dialog stayed";
        if (!pressing_) return;
        ASSERT_TRUE(pump_until([&] { return pressing_->has_value(); }, 30s)) << "the page stayed at its question";
        EXPECT_EQ(**pressing_, "true");
        pressing_.reset();
    }

    ScriptResult pressing_;

    // The main window with the dialog over it, as the screen shows them.
    static const char* pictures_wanted() {
        const char* dir = std::getenv("SONVAR_SCREENSHOT_DIR");
        return dir != nullptr && *dir != '\0' ? dir : nullptr;
    }

    // Waits for the page's latest frame on the screen. A page at its question draws nothing more,
    // and on a busy machine its frames reach the screen late: without this, the picture of the
    // dialog shows an empty window behind it.
    void page_on_the_screen() {
        js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
        GdkWindow* main = gtk_widget_get_window(GTK_WIDGET(main_window()));
        int x = 0;
        int y = 0;
        gdk_window_get_origin(main, &x, &y);
        const auto sidebar_shown = [&] {
            GdkPixbuf* dot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + 10, y + 300, 1, 1);
            if (dot == nullptr) return false;
            const guchar* p = gdk_pixbuf_read_pixels(dot);
            const bool dark = p[0] == 0x1e && p[1] == 0x29 && p[2] == 0x3b;
            g_object_unref(dot);
            return dark;
        };
        EXPECT_TRUE(pump_until(sidebar_shown, 30s)) << "the page never reached the screen";
    }

    // The main window with the dialog over it, as the screen shows them.
    void picture(GtkMessageDialog* dialog, const std::string& name) {
        const char* dir = pictures_wanted();
        if (dir == nullptr) return;
        // The dialog's next frame, drawn and with the X server, is what the screen shows.
        bool drawn = false;
        const gulong on_draw = g_signal_connect_after(dialog, "draw",
                                                      G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer seen) -> gboolean {
                                                          *static_cast<bool*>(seen) = true;
                                                          return FALSE;
                                                      }),
                                                      &drawn);
        gtk_widget_queue_draw(GTK_WIDGET(dialog));
        EXPECT_TRUE(pump_until([&] { return drawn; }, 30s)) << "the dialog never drew";
        g_signal_handler_disconnect(dialog, on_draw);
        gdk_display_sync(gdk_display_get_default());
        GdkWindow* main = gtk_widget_get_window(GTK_WIDGET(main_window()));
        int x = 0;
        int y = 0;
        gdk_window_get_origin(main, &x, &y);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(main),
                                                     gdk_window_get_height(main));
        ASSERT_NE(shot, nullptr);
        EXPECT_TRUE(gdk_pixbuf_save(shot, (std::string(dir) + "/" + name + ".png").c_str(), "png", nullptr, nullptr));
        g_object_unref(shot);
    }

    void expect_app_dialog(GtkMessageDialog* dialog, const std::string& text) {
        ASSERT_NE(dialog, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Sonvar Voice");
        EXPECT_EQ(text_of(dialog), text);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        GtkWindow* main = main_window();
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main);
        EXPECT_EQ(transient_for_on_the_server(GTK_WINDOW(dialog)), xid(main));
    }
};

TEST_F(PageDialogs, ClearAllAsksInThePagesLanguageAndOnlyYesClears) {
    place_model();
    start();
    wait_for_text("Listo para dictar");
    store_dictations();
    js("await click('Historial'); await until('rows', () => hasText('Recordame llamar'));");

    struct Case {
        const char* lang;
        const char* clear_all;
        const char* question;
        const char* cancel;
        const char* accept;
        const char* empty;
    };
    const Case cases[] = {
        {"es", "Vaciar todo", "¿Vaciar todo el historial? Esta acción no se puede deshacer.", "Cancelar", "Aceptar",
         "Todavía no hay dictados guardados."},
        {"en", "Clear all", "Clear the entire history? This action can’t be undone.", "Cancel", "OK",
         "No dictations saved yet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        if (std::string_view(c.lang) == "en") {
            store_dictations();
            choose_english();
            // The list is read again on the page's next visit.
            js("await click('Home'); await click('History'); await until('rows', () => hasText('Recordame llamar'));");
        }
        ASSERT_EQ(stored_rows(), 2);

        GtkMessageDialog* dialog = ask_with(c.clear_all);
        expect_app_dialog(dialog, c.question);
        EXPECT_EQ(label_for(dialog, GTK_RESPONSE_CANCEL), c.cancel);
        EXPECT_EQ(label_for(dialog, GTK_RESPONSE_OK), c.accept);
        picture(dialog, std::string("confirm-") + c.lang);
        answer(dialog, GTK_RESPONSE_CANCEL);
        // The page runs again only once its question is answered; a clear would have been asked by then.
        EXPECT_TRUE(js("return hasText('Recordame llamar');").get<bool>());
        EXPECT_EQ(stored_rows(), 2) << "declining cleared the history";

        answer(ask_with(c.clear_all), GTK_RESPONSE_OK);
        wait_for_text(c.empty);
        EXPECT_EQ(stored_rows(), 0);
    }
}

TEST_F(PageDialogs, AnAlertShowsOneButtonAPromptAndTheHudAreAnsweredWithoutADialog) {
    place_model();
    start();
    wait_for_text("Listo para dictar");

    pressing_ = run_script("alert('Listo.'); return true;");
    GtkMessageDialog* alert = nullptr;
    ASSERT_TRUE(pump_until([&] { return (alert = shown_dialog()) != nullptr; }, 30s));
    expect_app_dialog(alert, "Listo.");
    EXPECT_EQ(label_for(alert, GTK_RESPONSE_CANCEL), "");
    EXPECT_EQ(label_for(alert, GTK_RESPONSE_OK), "Aceptar");
    answer(alert, GTK_RESPONSE_OK);

    EXPECT_TRUE(js("return window.prompt('¿Nombre?', 'x');").is_null());
    EXPECT_EQ(open_dialog(), nullptr);

    // The HUD's page shares the web process and loads after the main page.
    std::optional<std::expected<std::string, std::string>> answered;
    const auto ask_hud = [&](const char* body) {
        answered.reset();
        desktop_->shell().run_javascript("hud", body, [&](auto r) { answered = std::move(r); });
        return pump_until([&] { return answered.has_value(); }, 60s) && answered->has_value();
    };
    ASSERT_TRUE(
        pump_until([&] { return ask_hud("return document.readyState === 'complete';") && **answered == "true"; }, 60s));
    ASSERT_TRUE(ask_hud("return window.confirm('¿Seguro?');"));
    EXPECT_EQ(**answered, "false");
    EXPECT_EQ(open_dialog(), nullptr);
}

}  // namespace
}  // namespace sonvar::test
