#include "app/shell/app_handle.h"

#include <utility>

namespace sonvar {

void PanelRegistry::add(std::string label, std::shared_ptr<HudPanel> panel) {
    std::lock_guard lock(mutex_);
    panels_[std::move(label)] = std::move(panel);
}

void PanelRegistry::remove(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (const auto it = panels_.find(label); it != panels_.end()) panels_.erase(it);
}

std::shared_ptr<HudPanel> PanelRegistry::find(std::string_view label) const {
    std::lock_guard lock(mutex_);
    const auto it = panels_.find(label);
    return it == panels_.end() ? nullptr : it->second;
}

std::shared_ptr<HudPanel> find_hud_panel(AppHandle& app) { return app.panels().find("hud"); }

void hud_visibility_task(AppHandle& app, bool show) {
    const auto panel = find_hud_panel(app);
    if (!panel) return;
    if (show) {
        panel->show();
    } else {
        panel->hide();
    }
}

void set_hud_visible(const AppHandlePtr& app, bool show) {
    (void)app->post_to_main([app, show] { hud_visibility_task(*app, show); });
}

}  // namespace sonvar
