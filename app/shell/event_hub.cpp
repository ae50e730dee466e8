#include "app/shell/event_hub.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/unique_c_ptr.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shell";
// Subscriptions one page may hold; a page that leaks listeners is stopped here.
constexpr std::size_t kMaxSubscriptionsPerWindow = 4096;

// The event, its payload text and the page's callbacks travel as string arguments and are
// parsed in the page: no text of theirs is ever spliced into code, and the payload the page
// parses is the text the producer wrote.
void send_to_page(WebKitWebView* view, std::string_view event, const std::string& payload,
                  std::span<const Subscription> subscriptions) {
    std::string handlers = "[";
    for (const auto& s : subscriptions) {
        if (handlers.size() > 1) handlers += ',';
        fmt::format_to(std::back_inserter(handlers), "{{\"handler\":{},\"id\":{}}}", s.handler, s.event_id);
    }
    handlers += ']';
    const std::string name(event);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    g_variant_builder_add(&builder, "{sv}", "handlers", g_variant_new_string(handlers.c_str()));
    // WebKit never takes the floating reference: sunk here and dropped after the call, or every
    // event's arguments would stay for the life of the process.
    const UniqueCPtr<GVariant, g_variant_unref> arguments(g_variant_ref_sink(g_variant_builder_end(&builder)));
    webkit_web_view_call_async_javascript_function(
        view,
        "const i = window.__SONVAR_INTERNALS__; if (!i) return;"
        "const value = JSON.parse(payload);"
        "for (const h of JSON.parse(handlers)) i.runCallback(h.handler, {event, id: h.id, payload: value});",
        -1, arguments.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void PageListeners::clear() {
    by_event_.clear();
    count_ = 0;
}

void EventHub::set_state_events(std::span<const std::string_view> events) {
    last_state_.clear();
    for (const auto event : events) last_state_.emplace(std::string(event), std::nullopt);
}

PageListeners& EventHub::add_page(std::string label, WebKitWebView* view) {
    const auto [it, added] = pages_.try_emplace(label, label, view);
    return it->second;
}

std::expected<Subscription, std::string> EventHub::listen(PageListeners& page, const std::string& event,
                                                          std::uint32_t handler) {
    if (page.count_ >= kMaxSubscriptionsPerWindow)
        return std::unexpected("demasiadas suscripciones en la ventana " + page.label_);
    const Subscription added{next_event_id_++, handler};
    auto it = page.by_event_.find(event);
    if (it == page.by_event_.end()) it = page.by_event_.emplace(event, std::vector<Subscription>{}).first;
    it->second.push_back(added);
    ++page.count_;
    return added;
}

void EventHub::replay_state(PageListeners& page, std::string_view event, const Subscription& listener) {
    if (const auto state = last_state_.find(event); state != last_state_.end() && state->second)
        send_to_page(page.view_, event, *state->second, std::span(&listener, 1));
}

void EventHub::unlisten(PageListeners& page, std::string_view event, std::uint64_t event_id) {
    if (auto it = page.by_event_.find(event); it != page.by_event_.end()) {
        const auto removed = std::erase_if(it->second, [&](const Subscription& s) { return s.event_id == event_id; });
        page.count_ -= removed;
        if (it->second.empty()) page.by_event_.erase(it);
    }
}

void EventHub::deliver(std::string_view event, const std::string& payload, const std::optional<std::string>& target) {
    if (!nlohmann::json::accept(payload)) {
        log_warn(kLogTarget, "evento {} descartado: su contenido no es JSON", event);
        return;
    }
    if (!target) {
        if (const auto state = last_state_.find(event); state != last_state_.end()) state->second = payload;
    }
    for (auto& [label, page] : pages_) {
        if (target && label != *target) continue;
        const auto subs = page.by_event_.find(event);
        if (subs == page.by_event_.end() || subs->second.empty()) continue;
        send_to_page(page.view_, event, payload, subs->second);
    }
}

}  // namespace sonvar
