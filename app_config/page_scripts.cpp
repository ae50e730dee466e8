#include "app_config/page_scripts.h"

namespace sonvar {
namespace {

// The shell's page interface. Plain code (the policy blocks eval in pages): the IPC bridge to
// the "sonvar" message handler, the page-local callback table the native side delivers events
// through, and the event module. Arguments travel as plain JSON: a value holding a function
// would never reach the native side and its promise would never settle.
constexpr const char* kShellApi = R"JS((() => {
  "use strict";
  if (window.__SONVAR_INTERNALS__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sonvar;
  const reason = (e) => {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  };
  const invoke = (cmd, args = {}) => {
    if (!channel) return Promise.reject("IPC no disponible");
    let message;
    try {
      message = { cmd: String(cmd), args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) };
    } catch (e) {
      return Promise.reject(reason(e));
    }
    let answer;
    try {
      answer = channel.postMessage(message);
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return Promise.resolve(answer).then((v) => (v === undefined ? null : v), (e) => { throw reason(e); });
  };
  const callbacks = new Map();
  let nextCallback = 1;
  const registerCallback = (fn) => {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const runCallback = (id, event) => {
    const fn = callbacks.get(id);
    if (typeof fn === "function") {
      try { fn(event); } catch (e) { console.error(e); }
    }
  };
  const listen = async (event, handler) => {
    const id = registerCallback(handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, handler: id });
    } catch (e) {
      unregisterCallback(id);
      throw e;
    }
    return () => {
      unregisterCallback(id);
      return invoke("plugin:event|unlisten", { event, eventId });
    };
  };
  const once = async (event, handler) => {
    const unlisten = await listen(event, (e) => {
      unlisten();
      handler(e);
    });
    return unlisten;
  };
  const freeze = Object.freeze;
  Object.defineProperty(window, "__SONVAR_INTERNALS__", {
    value: freeze({ invoke, registerCallback, unregisterCallback, runCallback }),
    writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, "__SONVAR__", {
    value: {
      core: freeze({ invoke }),
      event: freeze({
        listen,
        once,
        emit: (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload }),
        emitTo: (target, event, payload) =>
          invoke("plugin:event|emit_to", { target, event, payload: payload === undefined ? null : payload }),
      }),
    },
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The launch-at-login page interface. The access list refuses its calls: the native side alone
// drives the login item.
constexpr const char* kAutostartApi = R"JS((() => {
  "use strict";
  const api = window.__SONVAR__, internals = window.__SONVAR_INTERNALS__;
  if (!api || !internals || api.autostart) return;
  api.autostart = Object.freeze({
    enable: () => internals.invoke("plugin:autostart|enable"),
    disable: () => internals.invoke("plugin:autostart|disable"),
    isEnabled: () => internals.invoke("plugin:autostart|is_enabled"),
  });
})();
)JS";

// The global-shortcut page interface, refused the same way: shortcuts change through set_hotkey.
constexpr const char* kGlobalShortcutApi = R"JS((() => {
  "use strict";
  const api = window.__SONVAR__, internals = window.__SONVAR_INTERNALS__;
  if (!api || !internals || api.globalShortcut) return;
  const list = (s) => (Array.isArray(s) ? s : [s]);
  api.globalShortcut = Object.freeze({
    register: (shortcuts) => internals.invoke("plugin:global-shortcut|register", { shortcuts: list(shortcuts) }),
    unregister: (shortcuts) => internals.invoke("plugin:global-shortcut|unregister", { shortcuts: list(shortcuts) }),
    unregisterAll: () => internals.invoke("plugin:global-shortcut|unregister_all"),
    isRegistered: (shortcut) => internals.invoke("plugin:global-shortcut|is_registered", { shortcut }),
  });
})();
)JS";

}  // namespace

PageScripts page_side_scripts() {
    return PageScripts{.shell_api = kShellApi, .autostart_api = kAutostartApi, .global_shortcut_api = kGlobalShortcutApi};
}

}  // namespace sonvar
