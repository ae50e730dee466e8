// Events to the pages: each page's listeners by event, the fan-out of one event to the pages
// that listen to it, and the replay of state events to listeners that come late.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using WebKitWebView = struct _WebKitWebView;

namespace sonvar {

// One listener of a page: the id the shell gave it and the page's callback number.
struct Subscription {
    std::uint64_t event_id;
    std::uint32_t handler;
};

// The listeners one page holds. They live in the page: when the page goes (it is reloaded, or
// its web process ends) they go too, and the new page subscribes afresh.
class PageListeners {
public:
    PageListeners(std::string label, WebKitWebView* view) : label_(std::move(label)), view_(view) {}
    PageListeners(const PageListeners&) = delete;
    PageListeners& operator=(const PageListeners&) = delete;

    // Drops every listener: the page they were in is gone.
    void clear();

private:
    friend class EventHub;
    std::string label_;
    WebKitWebView* view_;  // the page's view, which outlives the hub's use of it
    std::map<std::string, std::vector<Subscription>, std::less<>> by_event_;
    std::size_t count_ = 0;
};

class EventHub {
public:
    EventHub() = default;
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Events that tell a state rather than a happening: the last payload sent to every page is
    // kept for each and given to each later listener at once.
    void set_state_events(std::span<const std::string_view> events);

    // The listeners of the page in `view`, registered under the window label `label` (new).
    PageListeners& add_page(std::string label, WebKitWebView* view);

    // A new listener of `page` for `event`. The error is the refusal's text: a page holds a
    // bounded number of listeners.
    [[nodiscard]] std::expected<Subscription, std::string> listen(PageListeners& page, const std::string& event,
                                                                  std::uint32_t handler);
    // Sends the event's last state, if it is a state event already sent, to one new listener.
    void replay_state(PageListeners& page, std::string_view event, const Subscription& listener);
    void unlisten(PageListeners& page, std::string_view event, std::uint64_t event_id);

    // Sends the event to the pages listening to it: every page, or only the one under `target`.
    // A payload that is not JSON text reaches no page.
    void deliver(std::string_view event, const std::string& payload, const std::optional<std::string>& target);

private:
    std::map<std::string, PageListeners, std::less<>> pages_;
    std::uint64_t next_event_id_ = 1;
    // The last payload sent to every page for each state event; empty until the first one.
    std::map<std::string, std::optional<std::string>, std::less<>> last_state_;
};

}  // namespace sonvar
