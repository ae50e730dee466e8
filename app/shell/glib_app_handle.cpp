#include "app/shell/glib_app_handle.h"

#include <glib.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/state/app_state.h"
#include "core/log.h"

namespace sonvar {
namespace {

constexpr std::string_view kLogTarget = "sonvar_voice_lib::shell";

}  // namespace

// The handle's delayed tasks that have not started: each is a timeout source on the default
// context, and the list keeps a reference to it so end() can destroy it from any thread. A task
// runs only if it takes its own source out of the list first, so of a dispatch and end() racing
// exactly one wins.
class DelayedTasks {
public:
    DelayedTasks() = default;
    DelayedTasks(const DelayedTasks&) = delete;
    DelayedTasks& operator=(const DelayedTasks&) = delete;
    ~DelayedTasks() = default;

    // False once ended: the task is then destroyed unrun.
    static bool add(const std::shared_ptr<DelayedTasks>& self, std::chrono::milliseconds delay, MainThreadTask task) {
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
        GSource* source = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(source, &DelayedTasks::fire, new Entry{.owner = self, .task = std::move(task)},
                              [](gpointer data) { delete static_cast<Entry*>(data); });
        {
            const std::lock_guard lock(self->mutex_);
            if (!self->ended_) {
                self->waiting_.push_back(source);  // the reference from g_timeout_source_new
                g_source_attach(source, g_main_context_default());
                return true;
            }
        }
        g_source_unref(source);  // the task's captures go here, off the lock
        return false;
    }

    void end() {
        std::vector<GSource*> ending;
        {
            const std::lock_guard lock(mutex_);
            ended_ = true;
            ending.swap(waiting_);
        }
        // Off the lock: destroying a source releases its task's captures, whose destructors may
        // come back here.
        for (GSource* source : ending) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }

private:
    struct Entry {
        std::weak_ptr<DelayedTasks> owner;
        MainThreadTask task;
    };

    static gboolean fire(gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        GSource* source = g_main_current_source();
        const auto owner = entry->owner.lock();
        if (owner && owner->take(source)) {
            g_source_unref(source);  // the list's reference; the context holds its own until we return
            entry->task();
        }
        return G_SOURCE_REMOVE;
    }

    bool take(GSource* source) {
        const std::lock_guard lock(mutex_);
        const auto it = std::ranges::find(waiting_, source);
        if (it == waiting_.end()) return false;
        waiting_.erase(it);
        return true;
    }

    std::mutex mutex_;
    bool ended_ = false;             // guarded by mutex_
    std::vector<GSource*> waiting_;  // guarded by mutex_; one reference each
};

GlibAppHandle::GlibAppHandle(AppState& state, AppServices& services)
    : state_(&state),
      services_(services),
      main_thread_(std::this_thread::get_id()),
      timers_(std::make_shared<DelayedTasks>()) {}

GlibAppHandle::GlibAppHandle(AppServices& services)
    : state_(nullptr),
      services_(services),
      main_thread_(std::this_thread::get_id()),
      timers_(std::make_shared<DelayedTasks>()) {}

GlibAppHandle::~GlibAppHandle() { end_timers(); }

void GlibAppHandle::end_timers() { timers_->end(); }

std::expected<void, std::string> GlibAppHandle::run_after(std::chrono::milliseconds delay, MainThreadTask task) {
    if (!DelayedTasks::add(timers_, delay, std::move(task))) {
        return std::unexpected(std::string("la aplicación ya terminó: no acepta tareas con demora"));
    }
    return {};
}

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
