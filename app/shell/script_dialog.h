// The pages' script dialogs (window.confirm, alert, prompt) as the app's own windows. WebKit's
// built-in ones are titled "JavaScript - <address>" and label their buttons in the toolkit's
// language, whatever language the page speaks.
//
// Main thread only.
#pragma once

#include <string>

using WebKitWebView = struct _WebKitWebView;
using WebKitUserContentManager = struct _WebKitUserContentManager;

namespace sonvar {

// Call before the view loads its page. Follows the page's language (its document element's `lang`,
// which the pages keep equal to the interface language) through `ucm`, the view's own content
// manager, and answers the view's script dialogs:
// - confirm: a modal message dialog titled `title`, over the view's window, with "Cancelar" and
//   "Aceptar" ("Cancel" and "OK" for a page in English); Cancelar is the default, and closing the
//   dialog answers no;
// - alert: the same dialog with the accept button alone;
// - prompt: refused (null), as no page asks for text;
// - leaving the page: allowed, as only the shell itself reloads a page.
// A view whose window never takes the focus (the HUD) may not ask: its questions are answered no.
void attach_script_dialogs(WebKitWebView* view, WebKitUserContentManager* ucm, std::string title);

}  // namespace sonvar
