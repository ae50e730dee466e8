// One running Sonvar Voice per user: a later start shows the running one's main window and ends.
//
// The first start owns the application id on the session bus (GtkApplication's uniqueness, as
// GTK applications do it). A later start on the same bus is told so when it registers: it asks
// the first to activate (with the launcher's startup id, so the window may come to the front)
// and ends before it touches any data file. Activation reaches the first on its main loop.
//
// Instances that share no bus (no session bus at all, or another session's) cannot reach each
// other; the data folder is what they must not share, so it is held with a lock (flock on
// DATA/sonvar-voice.lock, released by the kernel however the process ends). A start that finds
// it held ends as well, saying why in the log.
//
//   auto instance = SingleInstance::claim(APP_IDENTIFIER, data_dir);
//   if (!instance) return 0;                        // the running one was asked to show itself
//   instance->on_activate([&] { show_main_window(); });
//
// Main thread only; GTK must be initialised.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "core/unique_c_ptr.h"

namespace sonvar {

inline constexpr const char* INSTANCE_LOCK_FILE = "sonvar-voice.lock";

class SingleInstance {
public:
    // This process's claim to be the running app, or none when another instance runs (on the
    // same bus it was asked to show its main window; otherwise it holds the data folder). A claim
    // that cannot be checked (no bus, a lock that cannot be taken) is granted, with a warning.
    [[nodiscard]] static std::unique_ptr<SingleInstance> claim(const std::string& app_id,
                                                               const std::filesystem::path& data_dir);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // What to do when a later start asks this one to show itself; nothing until it is set.
    void on_activate(std::function<void()> show);

private:
    SingleInstance() = default;
    static void activated(GApplication* application, gpointer self);

    UniqueCPtr<GtkApplication, g_object_unref> application_;
    std::function<void()> show_;
    int lock_fd_ = -1;  // holds the data folder's lock while open
};

}  // namespace sonvar
