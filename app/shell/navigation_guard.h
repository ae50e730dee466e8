// Keeps one view on its page: it navigates only to the app's own documents, opens no windows
// and, in release builds, shows no browser context menu. A view that lands on a document not
// ours anyway, or whose web process ends, is taken back to its page. A document's listeners go
// with it: every new document in the view, ours reloaded too, starts with none.
//
// Main thread only.
#pragma once

#include <string>

using WebKitWebView = struct _WebKitWebView;

namespace sonvar {

class PageListeners;

class NavigationGuard {
public:
    // Guards `view` (keeping a reference), the window `label` showing the packed page `page`.
    // The listeners must outlive the guard.
    NavigationGuard(WebKitWebView* view, std::string label, std::string page, PageListeners& listeners);
    // Disconnects every handler of the guard before it lets go of the view.
    ~NavigationGuard();
    NavigationGuard(const NavigationGuard&) = delete;
    NavigationGuard& operator=(const NavigationGuard&) = delete;

    [[nodiscard]] const std::string& label() const { return label_; }
    // Drops the old document's listeners and loads the page again.
    void return_to_page();
    // Forgets every subscription of the view's document, when a new one takes its place.
    void drop_listeners();

private:
    WebKitWebView* view_;
    std::string label_;
    std::string page_;
    PageListeners& listeners_;
};

}  // namespace sonvar
