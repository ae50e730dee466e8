// Events from the native side into pages, through the shell alone (no tray, no application) in
// real WebKit views on the rig's display. GLib hands out its slices from malloc here
// (G_SLICE=always-malloc, tests/CMakeLists.txt), so the leak checker sees every GVariant a
// delivery builds: arguments a delivery leaves behind fail the case when its process ends.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/shell/web_shell.h"
#include "app_config/app_context.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/platform/x11/x_rig.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kEvents = 40;

struct DeliveryCase {
    const char* name;
    // Sent to this window only; to every subscribed window when empty.
    std::optional<std::string> target;
    // The pages subscribe after the events were sent, and get the last state on subscribing.
    bool late_subscriber;
};

void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }

class EventDeliveryTest : public ::testing::TestWithParam<DeliveryCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(init_gtk());
        shell_ = std::make_unique<WebShell>(context_, WebShell::Options{});
        shell_->set_state_events(kStateEvents);
        for (const char* label : kLabels) {
            ASSERT_TRUE(shell_->create_page_view(label, "hud.html", {}).has_value()) << label;
            ASSERT_TRUE(wait_ready(label)) << label;
        }
    }

    // Runs an async function body in the view's page; the JSON of what it returns.
    std::optional<json> js(const std::string& label, const std::string& body) {
        std::optional<std::expected<std::string, std::string>> result;
        shell_->run_javascript(label, body, [&](std::expected<std::string, std::string> r) { result = std::move(r); });
        if (!pump_until([&] { return result.has_value(); }, 20s) || !*result) return std::nullopt;
        return json::parse(**result);
    }

    bool wait_ready(const std::string& label) {
        return pump_until([&] { return js(label, "return !!window.__SONVAR__;") == json(true); }, 30s);
    }

    // Subscribes the page to the event, keeping the payloads that arrive in window.__got.
    bool listen(const std::string& label) {
        return js(label,
                  "window.__got = [];"
                  " await window.__SONVAR__.event.listen('estado', (e) => window.__got.push(e.payload));"
                  " return true;") == json(true);
    }

    json received(const std::string& label) { return js(label, "return window.__got || [];").value_or(json()); }

    // A state event of the test's own, which the pages' own scripts do not listen to.
    static constexpr std::array<std::string_view, 1> kStateEvents{"estado"};
    static constexpr std::array<const char*, 2> kLabels{"main", "hud"};

    TempDir home_;
    ScopedEnv xdg_data_{"XDG_DATA_HOME", (home_.path() / "data").string()};
    AppContext context_ = generate_context(AssetTable::packed());
    std::unique_ptr<WebShell> shell_;
};

TEST_P(EventDeliveryTest, EveryEventArrivesOnceAndLeavesNothingBehind) {
    const DeliveryCase& c = GetParam();
    if (!c.late_subscriber) {
        for (const char* label : kLabels) ASSERT_TRUE(listen(label)) << label;
    }
    json sent = json::array();
    for (int i = 0; i < kEvents; ++i) {
        sent.push_back("paso " + std::to_string(i));
        shell_->deliver("estado", sent.back().dump(), c.target);
    }
    if (c.late_subscriber) {
        for (const char* label : kLabels) ASSERT_TRUE(listen(label)) << label;
    }
    for (const char* label : kLabels) {
        SCOPED_TRACE(label);
        json expected = json::array();
        if (!c.target || *c.target == label) expected = c.late_subscriber ? json::array({sent.back()}) : sent;
        // A page runs the scripts sent to it in order: once it holds what it should, anything
        // more would already be there.
        (void)pump_until([&] { return received(label) == expected; }, 20s);
        EXPECT_EQ(received(label), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Deliveries, EventDeliveryTest,
                         ::testing::Values(DeliveryCase{"ToEverySubscribedPage", std::nullopt, false},
                                           DeliveryCase{"ToOneWindow", "hud", false},
                                           DeliveryCase{"TheLastStateToALateSubscriber", std::nullopt, true}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& p) { return p.param.name; });

}  // namespace
}  // namespace sonvar::test
