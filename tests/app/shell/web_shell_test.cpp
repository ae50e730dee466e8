// The shell in real WebKit views on the rig's display: IPC, the access list, events, the policy
// and the asset server as pages see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "app/commands/invocation.h"
#include "tests/app/shell/shell_fixture.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/log_capture.h"

namespace sonvar::test {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using sonvar::testing::TestHttpServer;

class WebShellTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A view whose label the access list does not know, on one of our own pages.
        ASSERT_TRUE(desktop_->shell().create_page_view("other", "index.html", {}).has_value());
        ASSERT_TRUE(wait_ready("other"));
        ASSERT_TRUE(wait_ready("hud"));
    }

    // Subscribes the page to `event`, keeping what arrives in window.__got[event].
    json listen(const std::string& label, const std::string& event) {
        return js(label, "window.__got = window.__got || {}; const name = " + json(event).dump() +
                             "; window.__got[name] = [];"
                             "try { window.__unlisten = await window.__SONVAR__.event.listen(name, (e) => "
                             "window.__got[name].push(e));"
                             " return {ok: true}; } catch (e) { return {err: e}; }")
            .value_or(json());
    }

    json received(const std::string& label, const std::string& event) {
        return js(label, "return (window.__got && window.__got[" + json(event).dump() + "]) || [];").value_or(json());
    }

    bool wait_received(const std::string& label, const std::string& event, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (received(label, event).size() >= count) return true;
            (void)pump_until([] { return false; }, 20ms);
        }
        return false;
    }
};

TEST_F(WebShellTest, BuiltInEventCommandsFollowTheAccessList) {
    EXPECT_EQ(listen("main", "phase"), json({{"ok", true}}));
    EXPECT_EQ(listen("hud", "phase"), json({{"ok", true}}));
    const json refused = listen("other", "phase");
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_EQ(refused["err"], "plugin:event|listen not allowed on window other");

    // The native side's events reach the subscribed pages of both windows, hidden ones too.
    ASSERT_TRUE(desktop_->app()->emit("phase", R"("recording")").has_value());
    ASSERT_TRUE(wait_received("main", "phase", 1));
    ASSERT_TRUE(wait_received("hud", "phase", 1));
    const json got = received("hud", "phase")[0];
    EXPECT_EQ(got["event"], "phase");
    EXPECT_EQ(got["payload"], "recording");
    EXPECT_TRUE(got["id"].is_number_unsigned());

    // Unlisten stops delivery.
    ASSERT_EQ(js("main", "await window.__unlisten(); return true;"), json(true));
    ASSERT_TRUE(desktop_->app()->emit("phase", R"("idle")").has_value());
    ASSERT_TRUE(wait_received("hud", "phase", 2));
    EXPECT_EQ(received("main", "phase").size(), 1u);
}

TEST_F(WebShellTest, PageSubscribesOnlyToWhatItListensTo) {
    ASSERT_EQ(listen("main", "navigate"), json({{"ok", true}}));
    ASSERT_EQ(listen("hud", "phase_error"), json({{"ok", true}}));
    // Text that would break a page if it were spliced into code arrives as it was sent.
    const std::string tricky = "\"'</script>\u2028\\ fin";
    ASSERT_TRUE(desktop_->app()->emit("phase_error", json(tricky).dump()).has_value());
    ASSERT_TRUE(desktop_->app()->emit("navigate", R"("settings")").has_value());
    ASSERT_TRUE(wait_received("hud", "phase_error", 1));
    ASSERT_TRUE(wait_received("main", "navigate", 1));
    EXPECT_EQ(received("hud", "phase_error")[0]["payload"], tricky);
    EXPECT_EQ(received("main", "navigate")[0]["payload"], "settings");
    EXPECT_TRUE(received("main", "phase_error").empty());
    EXPECT_TRUE(received("hud", "navigate").empty());
}

// A page of ours loaded again in its view starts with no subscriptions: the new document numbers
// its callbacks from 1 again, so one the old document registered would call whatever the new one
// registered under the same number.
TEST_F(WebShellTest, APageLoadedAgainKeepsNoneOfTheOldDocumentsSubscriptions) {
    const auto old_handler = js("main",
                                "const i = window.__SONVAR_INTERNALS__; const id = i.registerCallback(() => {});"
                                "await i.invoke('plugin:event|listen', {event: 'old-document', handler: id});"
                                "return id;");
    ASSERT_TRUE(old_handler && old_handler->is_number_unsigned()) << old_handler.value_or(json());
    ASSERT_TRUE(reload_and_wait("main")) << "the page did not load again";

    // Every callback number up to the old one now leads to a collector of what it is called with.
    ASSERT_EQ(js("main",
                 "const i = window.__SONVAR_INTERNALS__; window.__calls = [];"
                 "const collect = (e) => window.__calls.push(e.event);"
                 "let id = 0; while (id < " +
                     old_handler->dump() +
                     ") id = i.registerCallback(collect);"
                     "await i.invoke('plugin:event|listen', {event: 'new-document', handler: id});"
                     "return true;"),
              json(true));
    ASSERT_TRUE(desktop_->app()->emit("old-document", "1").has_value());
    ASSERT_TRUE(desktop_->app()->emit("new-document", "2").has_value());
    // Deliveries keep their order: once the second arrived, the first would have.
    ASSERT_TRUE(pump_until([&] { return page_holds("main", "window.__calls.includes('new-document')"); }, 20s));
    EXPECT_EQ(js("main", "return window.__calls;"), json({"new-document"}));
}

TEST_F(WebShellTest, PayloadsThatAreNotJsonReachNoPage) {
    // The application refuses them where they enter, and says so to the sender.
    for (const std::string_view bad : {"recording", "{\"model_id\":", "\"\xff\"", "1e-07 1", ""}) {
        EXPECT_FALSE(desktop_->app()->emit("phase", bad).has_value()) << bad;
    }
    // The shell refuses them too: a refused text neither reaches a page nor replaces the state a
    // later subscriber is given, which stays the last good one.
    desktop_->shell().deliver("phase", R"("recording")");
    desktop_->shell().deliver("phase", "'idle'");
    desktop_->shell().deliver("phase", "\"\xff\"");
    ASSERT_EQ(listen("hud", "phase"), json({{"ok", true}}));
    ASSERT_TRUE(wait_received("hud", "phase", 1));
    EXPECT_EQ(received("hud", "phase")[0]["payload"], "recording");

    ASSERT_TRUE(desktop_->app()->emit("phase", R"("transcribing")").has_value());
    ASSERT_TRUE(wait_received("hud", "phase", 2));
    const json got = received("hud", "phase");
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[1]["payload"], "transcribing");
}

TEST_F(WebShellTest, PagesEmitToEveryoneOrToOneWindow) {
    std::mutex mutex;
    std::vector<std::string> native;
    desktop_->app()->add_event_listener([&](std::string_view event, std::string_view payload) {
        std::lock_guard lock(mutex);
        native.push_back(std::string(event) + "=" + std::string(payload));
    });
    ASSERT_EQ(listen("main", "ping"), json({{"ok", true}}));
    ASSERT_EQ(listen("hud", "ping"), json({{"ok", true}}));
    EXPECT_EQ(js("hud", "return await window.__SONVAR__.event.emit('ping', {n: 1});"), json(nullptr));
    ASSERT_TRUE(wait_received("main", "ping", 1));
    ASSERT_TRUE(wait_received("hud", "ping", 1));
    {
        std::lock_guard lock(mutex);
        EXPECT_THAT(native, ::testing::Contains("ping={\"n\":1}")) << "a page's emit reaches the native listeners too";
    }
    EXPECT_EQ(js("main", "return await window.__SONVAR__.event.emitTo('hud', 'ping', 2);"), json(nullptr));
    ASSERT_TRUE(wait_received("hud", "ping", 2));
    EXPECT_EQ(received("hud", "ping")[1]["payload"], 2);
    EXPECT_EQ(received("main", "ping").size(), 1u);
}

TEST_F(WebShellTest, CommandsAnsweredRefusedOrNotFound) {
    struct Case {
        const char* label;
        const char* cmd;
        json args;
        json expected;
    };
    const std::vector<Case> cases{
        // Application commands: any window may call them.
        {"main", "build_version", json::object(), {{"ok", "ver. 2007262325"}}},
        {"hud", "build_version", json::object(), {{"ok", "ver. 2007262325"}}},
        {"other", "build_version", json::object(), {{"ok", "ver. 2007262325"}}},
        {"main", "no_such_command", json::object(), {{"err", "command no_such_command not found"}}},
        {"main", "Build_version", json::object(), {{"err", "command Build_version not found"}}},
        // The shell's other modules have no commands here.
        {"main", "plugin:window|title", json::object(), {{"err", "command plugin:window|title not found"}}},
        // Launch at login and global shortcuts are the native side's alone.
        {"main",
         "plugin:autostart|enable",
         json::object(),
         {{"err", "plugin:autostart|enable not allowed on window main"}}},
        {"hud",
         "plugin:global-shortcut|register",
         {{"shortcuts", {"Alt+A"}}},
         {{"err", "plugin:global-shortcut|register not allowed on window hud"}}},
        {"main",
         "plugin:event|listen",
         {{"event", "bad name!"}, {"handler", 1}},
         {{"err",
           "invalid args `event` for command `plugin:event|listen`: event names hold only letters, digits, '-', '/', "
           "':' and '_'"}}},
        {"main",
         "plugin:event|listen",
         {{"event", "phase"}, {"handler", -1}},
         {{"err", "invalid args `handler` for command `plugin:event|listen`: expected a whole number"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invoke(c.label, c.cmd, c.args), c.expected) << c.label << " " << c.cmd;
    }
    // The page interfaces the shell injects make the same calls.
    EXPECT_EQ(
        js("main", "try { await window.__SONVAR__.autostart.enable(); return 'allowed'; } catch (e) { return e; }"),
        json("plugin:autostart|enable not allowed on window main"));
    EXPECT_EQ(js("main",
                 "try { await window.__SONVAR__.globalShortcut.register('Alt+A'); return 'allowed'; } catch (e) { "
                 "return e; }"),
              json("plugin:global-shortcut|register not allowed on window main"));
}

TEST_F(WebShellTest, CallerIsTheViewNotTheMessage) {
    std::vector<std::string> labels;  // of the calls of this test's command
    std::vector<std::string> others;  // the pages' own start-up calls may still be on their way
    desktop_->shell().set_invoke_handler([&](Invocation& call) {
        if (call.command != "whoami") {
            others.push_back(call.command);
            return false;
        }
        labels.push_back(call.window_label);
        call.responder.resolve(json(call.window_label).dump());
        return true;
    });
    const json forged =
        js("other",
           "try { return {ok: await window.webkit.messageHandlers.sonvar.postMessage("
           "{cmd: 'whoami', args: {}, window: 'main', label: 'main'})}; } catch (e) { return {err: String(e)}; }")
            .value_or(json());
    EXPECT_EQ(forged, json({{"ok", "other"}}));
    // Malformed messages are refused, not crashed on.
    const json bad = js("main",
                        "try { await window.webkit.messageHandlers.sonvar.postMessage(42); return 'answered'; } catch "
                        "(e) { return 'refused'; }")
                         .value_or(json());
    EXPECT_EQ(bad, "refused");
    EXPECT_EQ(labels, std::vector<std::string>{"other"});
    EXPECT_THAT(others, ::testing::Each(::testing::Not(::testing::IsEmpty())));
}

TEST_F(WebShellTest, PolicyBlocksRemoteContentAndUnhashedInlineScript) {
    TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = "x"}; });
    const json remote = js("main",
                           "return await new Promise((resolve) => { const i = new Image();"
                           " i.onload = () => resolve('loaded'); i.onerror = () => resolve('blocked');"
                           " i.src = " +
                               json(server.url() + "/pixel.png").dump() + "; });")
                            .value_or(json());
    EXPECT_EQ(remote, "blocked");
    EXPECT_EQ(server.request_count(), 0u) << "the request never left the page";

    const std::string pixel =
        "data:image/"
        "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const json data = js("main",
                         "return await new Promise((resolve) => { const i = new Image();"
                         " i.onload = () => resolve('loaded'); i.onerror = () => resolve('blocked');"
                         " i.src = " +
                             json(pixel).dump() + "; });")
                          .value_or(json());
    EXPECT_EQ(data, "loaded");

    // An inline script runs as it is inserted, unless the policy refuses it; a refusal is reported
    // to the page.
    const json inline_script =
        js("main",
           "window.__inlineRan = false;"
           "const refused = new Promise((r) => document.addEventListener('securitypolicyviolation',"
           " (e) => { if (e.blockedURI === 'inline') r(e.effectiveDirective); }));"
           "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
           "document.body.appendChild(s);"
           "if (window.__inlineRan) return {ran: true};"
           "return {ran: false, refused_by: await refused};")
            .value_or(json());
    EXPECT_EQ(inline_script, json({{"ran", false}, {"refused_by", "script-src-elem"}}));
}

TEST_F(WebShellTest, HudPageGetsAFreshNonceForItsStyleOnEveryLoad) {
    auto style_state = [&] {
        return js("hud",
                  "const s = document.querySelector('style'); const pill = document.querySelector('.hud');"
                  "return {nonce: s ? s.nonce : null, radius: pill ? getComputedStyle(pill).borderTopLeftRadius : "
                  "null};")
            .value_or(json());
    };
    const json first = style_state();
    ASSERT_TRUE(first["nonce"].is_string()) << first;
    EXPECT_FALSE(first["nonce"].get<std::string>().empty());
    EXPECT_EQ(first["radius"], "14px") << "the inline style block is admitted by the policy";
    ASSERT_TRUE(reload_and_wait("hud")) << "the page did not load again";
    const json second = style_state();
    EXPECT_EQ(second["radius"], "14px");
    EXPECT_NE(first["nonce"], second["nonce"]);
}

// A page that tries to leave is stopped when the navigation is decided: its request never leaves
// and the same document stays. (A navigation let through would reach the loopback server, and the
// document it commits would be logged and replaced by a fresh page.)
TEST_F(WebShellTest, ViewsNeverNavigateAwayOrOpenWindows) {
    TestHttpServer away([](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = "away"}; });
    LogCapture log;
    ASSERT_EQ(js("main", "window.__stays = true; location.href = " + json(away.url("/away")).dump() + "; return true;"),
              json(true));
    const std::string refused = "navegación bloqueada: " + away.url("/away");
    ASSERT_TRUE(pump_until([&] { return log.text().find(refused) != std::string::npos; }, 20s)) << log.text();
    EXPECT_EQ(away.request_count(), 0u) << "the navigation's request left the view";
    EXPECT_EQ(js("main", "return [location.href, window.__stays === true];"),
              json({"sonvar://localhost/index.html", true}));
    EXPECT_EQ(js("main", "return window.open('sonvar://localhost/index.html') === null;"), json(true));
}

// The web process's PIDs: children of this process running WebKit's web process.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("WebKitWebProces") == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state != 'Z') out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

TEST_F(WebShellTest, KilledWebProcessIsFollowedByAWorkingPage) {
    ASSERT_EQ(js("main", "window.__marker = 1; return true;"), json(true));
    const auto before = web_processes();
    ASSERT_FALSE(before.empty());
    for (const pid_t pid : before) ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The page comes back: a fresh document (no marker) that answers commands and events.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < deadline) {
        std::optional<std::expected<std::string, std::string>> r;
        desktop_->shell().run_javascript(
            "main", "return document.readyState === 'complete' && window.__marker === undefined && !!window.__SONVAR__;",
            [&](auto v) { r = std::move(v); });
        (void)pump_until([&] { return r.has_value(); }, 5s);
        back = r && r->has_value() && **r == "true";
        if (!back) (void)pump_until([] { return false; }, 100ms);
    }
    ASSERT_TRUE(back) << "the page was not reloaded";
    EXPECT_EQ(invoke("main", "build_version"), json({{"ok", "ver. 2007262325"}}));
    ASSERT_EQ(listen("main", "phase"), json({{"ok", true}}));
    ASSERT_TRUE(desktop_->app()->emit("phase", R"("recording")").has_value());
    EXPECT_TRUE(wait_received("main", "phase", 1));
}

TEST_F(ShellTest, LocalStorageSurvivesARestart) {
    ASSERT_EQ(js("main", "localStorage.setItem('sv_lang', 'en'); return localStorage.getItem('sv_lang');"), json("en"));
    stop_desktop();
    start_desktop();
    EXPECT_EQ(js("main", "return localStorage.getItem('sv_lang');"), json("en"));
}

}  // namespace
}  // namespace sonvar::test
