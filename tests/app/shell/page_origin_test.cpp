// Pages that are not ours, in the real web views on the rig's display: a view never leaves the
// app's own pages, and should a page from elsewhere get into one all the same, its messages are
// refused before any command, application or built-in, runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/commands/invocation.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/log_capture.h"

namespace sonvar::test {
namespace {

using json = nlohmann::json;
using sonvar::testing::TestHttpServer;

constexpr const char* kOurPage = "sonvar://localhost/index.html";

class PageOriginTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // The application's handler, for the probe command alone; the main page's own start-up
        // calls may still be arriving and are left to the shell's not-found answer.
        desktop_->shell().set_invoke_handler([this](Invocation& call) {
            if (call.command != "probe") return false;
            probes_.push_back(call.window_label);
            call.responder.resolve(json("ran").dump());
            return true;
        });
    }

    // A script's JSON result, or nothing while the view is between two pages.
    std::optional<json> try_js(const std::string& label, const std::string& body) {
        std::optional<std::expected<std::string, std::string>> result;
        desktop_->shell().run_javascript(label, body,
                                         [&](std::expected<std::string, std::string> r) { result = std::move(r); });
        if (!pump_until([&] { return result.has_value(); }, 20s) || !*result) return std::nullopt;
        return json::parse(**result, nullptr, false);
    }

    // The main window's web view, found as a user's X session holds it: the toplevel whose role
    // is the window's label.
    static GObject* main_view() {
        GList* toplevels = gtk_window_list_toplevels();
        GObject* view = nullptr;
        for (GList* l = toplevels; l != nullptr && view == nullptr; l = l->next) {
            if (!GTK_IS_WINDOW(l->data)) continue;
            const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
            if (role != nullptr && std::string_view(role) == "main" && GTK_IS_BIN(l->data)) {
                view = G_OBJECT(gtk_bin_get_child(GTK_BIN(l->data)));
            }
        }
        g_list_free(toplevels);
        return view;
    }

    // Blocks every handler of the signal on the object; how many there were.
    static std::size_t block_handlers(GObject* object, const char* signal) {
        const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(object));
        const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
        std::size_t blocked = 0;
        while (const gulong handler = g_signal_handler_find(object, match, id, 0, nullptr, nullptr, nullptr)) {
            g_signal_handler_block(object, handler);
            ++blocked;
        }
        return blocked;
    }

    // Calls a command from the window's page with its own IPC bridge; {"ok": value} or {"err": reason}.
    json call_from(const std::string& label, const std::string& cmd, const json& args = json::object()) {
        return js(label, "try { return {ok: await window.__SONVAR_INTERNALS__.invoke(" + json(cmd).dump() + ", " +
                             args.dump() + ")}; } catch (e) { return {err: e}; }")
            .value_or(json());
    }

    LogCapture log_;
    std::vector<std::string> probes_;  // the windows the probe command ran for
};

TEST_F(PageOriginTest, AViewNeverLeavesOurPagesNotEvenForABlankOne) {
    TestHttpServer site([](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.headers = {{"Content-Type", "text/html"}}, .body = "<p>not ours</p>"};
    });
    const std::vector<std::string> elsewhere{"about:blank", site.url("/page"), "sonvar://localhost.example/index.html",
                                             "sonvar://localhost:8080/index.html"};
    for (const auto& uri : elsewhere) {
        SCOPED_TRACE(uri);
        ASSERT_EQ(js("main", "location.href = " + json(uri).dump() + "; return true;"), json(true));
        const std::string refused = "WARN sonvar_voice_lib::shell: navegación bloqueada: " + uri + "\n";
        ASSERT_TRUE(pump_until([&] { return log_.text().find(refused) != std::string::npos; }, 20s))
            << "no refusal logged:\n"
            << log_.text();
        // The view is back on our page, which answers as before.
        const std::string home = "return location.href === " + json(kOurPage).dump() +
                                 " && document.readyState === 'complete' && !!window.__SONVAR__;";
        ASSERT_TRUE(pump_until([&] { return try_js("main", home) == json(true); }, 30s))
            << try_js("main", "return location.href;").value_or(json()).dump();
        EXPECT_EQ(call_from("main", "probe"), json({{"ok", "ran"}}));
    }
    EXPECT_EQ(site.request_count(), 0U) << "nothing was fetched from elsewhere";
}

TEST_F(PageOriginTest, APageFromElsewhereThatGetsIntoAViewIsNotAnswered) {
    TestHttpServer site([](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.headers = {{"Content-Type", "text/html"}}, .body = "<p>not ours</p>"};
    });
    const std::string foreign = site.url("/page");
    EXPECT_EQ(call_from("main", "probe"), json({{"ok", "ran"}})) << "our own page is answered";

    // Take the main view's guards away (its navigation policy, and its return to its page when a
    // document not ours comes in), as if a page had found its way past both.
    GObject* view = main_view();
    ASSERT_NE(view, nullptr);
    ASSERT_GT(block_handlers(view, "decide-policy"), 0U);
    ASSERT_GT(block_handlers(view, "load-changed"), 0U);
    ASSERT_EQ(js("main", "location.href = " + json(foreign).dump() + "; return true;"), json(true));
    const std::string loaded = "return location.href === " + json(foreign).dump() +
                               " && document.readyState === 'complete' && !!window.__SONVAR_INTERNALS__;";
    ASSERT_TRUE(pump_until([&] { return try_js("main", loaded) == json(true); }, 30s))
        << "the foreign page never loaded";

    // From there, the application's commands and the shell's own are refused alike, through the
    // bridge and through the message channel itself, whatever window the message names.
    EXPECT_EQ(call_from("main", "probe"), json({{"err", "origen no permitido"}}));
    EXPECT_EQ(call_from("main", "build_version"), json({{"err", "origen no permitido"}}));
    EXPECT_EQ(call_from("main", "plugin:event|listen", {{"event", "phase"}, {"handler", 1}}),
              json({{"err", "origen no permitido"}}));
    const json direct = js("main",
                           "try { return {ok: await window.webkit.messageHandlers.sonvar.postMessage("
                           "{cmd: 'probe', args: {}, window: 'main'})}; } catch (e) { return {err: String(e.message ?? "
                           "e)}; }")
                            .value_or(json());
    EXPECT_EQ(direct, json({{"err", "origen no permitido"}}));
    EXPECT_EQ(probes_, std::vector<std::string>{"main"}) << "the probe ran only for our own page";
}

}  // namespace
}  // namespace sonvar::test
