#include "app/shell/glib_app_handle.h"

#include <glib.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "app/state/app_state.h"
#include "core/log.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shell";

}  // namespace

GlibAppHandle::GlibAppHandle(AppState& state, AppServices& services)
    : state_(&state), services_(services), main_thread_(std::this_thread::get_id()) {}

GlibAppHandle::GlibAppHandle(AppServices& services)
    : state_(nullptr), services_(services), main_thread_(std::this_thread::get_id()) {}

bool GlibAppHandle::register_state(std::unique_ptr<AppState> state) {
    if (state_ != nullptr) return false;
    owned_state_ = std::move(state);
    state_ = owned_state_.get();
    return true;
}

void GlibAppHandle::add_event_listener(EventListener listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

std::expected<void, std::string> GlibAppHandle::emit(std::string_view event, std::string_view payload_json) {
    // Checked here, where every event enters, so no listener or page meets text it cannot parse;
    // the text itself is never logged.
    if (!nlohmann::json::accept(payload_json)) {
        std::string message = "el evento " + std::string(event) + " no lleva JSON válido";
        log_warn(kLogTarget, "{}; no se envía", message);
        return std::unexpected(std::move(message));
    }
    std::vector<EventListener> listeners;
    {
        std::lock_guard lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (const auto& listener : listeners) listener(event, payload_json);
    return {};
}

std::expected<void, std::string> GlibAppHandle::post_to_main(MainThreadTask task) {
    if (on_main_thread()) {
        task();
        return {};
    }
    // Not g_main_context_invoke: from a thread that can momentarily acquire the default context it
    // would run the task right there, off the main thread.
    auto* box = new MainThreadTask(std::move(task));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<MainThreadTask*>(data);
            (*t)();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer data) { delete static_cast<MainThreadTask*>(data); });
    const guint id = g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    if (id == 0) {
        return std::unexpected(std::string("el bucle principal no acepta tareas"));
    }
    return {};
}

}  // namespace sonvar
