// What differs between hosts, decided once from the web view's user-agent text. Windows and Linux
// are recognised; every other host gets the macOS texts and symbols.
import type { TextKey } from "../i18n/translations";

export type Host = "mac" | "windows" | "linux";

export function hostFromUserAgent(userAgent: string): Host {
  if (/windows/i.test(userAgent)) return "windows";
  if (userAgent.includes("Linux") && !userAgent.includes("Android")) return "linux";
  return "mac";
}

export const HOST: Host = hostFromUserAgent(typeof navigator === "undefined" ? "" : navigator.userAgent);
export const IS_WINDOWS = HOST === "windows";

// Linux window managers hold Alt+Space for their window menu, so it would not register there.
export function defaultHotkey(host: Host): string {
  return host === "mac" ? "Alt+Space" : "Control+Shift+Space";
}
export const PLATFORM_DEFAULT_HOTKEY = defaultHotkey(HOST);

type Translate = (key: TextKey, values?: Record<string, string | number>) => string;

const MODIFIERS = ["Control", "Alt", "Shift", "Super"] as const;
type Modifier = (typeof MODIFIERS)[number];

const MODIFIER_LABELS: Record<Host, Record<Modifier, string>> = {
  mac: { Control: "⌃", Alt: "⌥", Shift: "⇧", Super: "⌘" },
  windows: { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Win" },
  linux: { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Super" },
};

const NAMED_KEYS: Record<string, TextKey> = {
  Space: "hotkey.key.space",
  Enter: "hotkey.key.enter",
  Tab: "hotkey.key.tab",
  Escape: "hotkey.key.escape",
};

const SYMBOL_KEYS: Record<string, string> = {
  ArrowUp: "↑", ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→",
  Comma: ",", Period: ".", Slash: "/", Backslash: "\\",
  Semicolon: ";", Quote: "'", BracketLeft: "[", BracketRight: "]",
  Minus: "-", Equal: "=", Backquote: "`",
};

export function keyLabel(code: string, t: Translate): string {
  if (Object.hasOwn(NAMED_KEYS, code)) return t(NAMED_KEYS[code]);
  if (code.startsWith("Key")) return code.slice(3);
  if (code.startsWith("Digit")) return code.slice(5);
  if (/^F\d{1,2}$/.test(code)) return code;
  return Object.hasOwn(SYMBOL_KEYS, code) ? SYMBOL_KEYS[code] : code;
}

export function formatHotkey(text: string | null | undefined, t: Translate, host: Host = HOST): string {
  if (!text) return "";
  const parts = text.split("+").map((p) => p.trim()).filter((p) => p !== "");
  const modifiers = MODIFIERS.filter((m) => parts.includes(m)).map((m) => MODIFIER_LABELS[host][m]);
  const key = parts.find((p) => !(MODIFIERS as readonly string[]).includes(p));
  const keyText = key === undefined ? "" : keyLabel(key, t);
  if (host === "mac") {
    const symbols = modifiers.join("");
    return symbols && keyText ? `${symbols} ${keyText}` : symbols || keyText;
  }
  return [...modifiers, ...(keyText ? [keyText] : [])].join(" + ");
}

export function downloadPercent(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((downloaded * 100) / total));
}

const MODIFIER_CODES = new Set([
  "ControlLeft", "ControlRight", "AltLeft", "AltRight", "ShiftLeft", "ShiftRight", "MetaLeft", "MetaRight",
]);

// WebKitGTK on X11 names the Super key by code "OSLeft"/"OSRight" (key "Super") and reports it
// neither in metaKey nor in getModifierState, on its own key-down or on the keys pressed with it:
// on Linux, whether Super is down is known only from the Super key's own key-down and key-up (see
// `SuperKeyTracker`). A key "Meta" is no sign of it: X gives Shift+Alt the Meta keysym.
const LINUX_SUPER_CODES = new Set(["OSLeft", "OSRight", "MetaLeft", "MetaRight"]);
const LINUX_SUPER_KEYS = new Set(["Super", "OS"]);

export function isSuperKey(e: KeyboardEvent, host: Host = HOST): boolean {
  if (host !== "linux") return e.code === "MetaLeft" || e.code === "MetaRight";
  return LINUX_SUPER_CODES.has(e.code) || (!MODIFIER_CODES.has(e.code) && LINUX_SUPER_KEYS.has(e.key));
}

// The accelerator text of a key-down, or null for a modifier alone or a key without one.
// `superDown`: the Super key is held (on Linux, from `SuperKeyTracker`); other hosts read metaKey.
export function hotkeyFromKeyEvent(e: KeyboardEvent, host: Host = HOST, superDown = false): string | null {
  if (MODIFIER_CODES.has(e.code)) return null;
  const linux = host === "linux";
  if (linux && isSuperKey(e, host)) return null;
  const held: string[] = [];
  if (e.ctrlKey) held.push("Control");
  if (e.altKey) held.push("Alt");
  if (e.shiftKey) held.push("Shift");
  if (e.metaKey || (linux && superDown)) held.push("Super");
  if (held.length === 0 || !e.code) return null;
  return [...held, e.code].join("+");
}

// Follows the Super key's own presses, for hosts whose key events do not say it is held. A key-up
// that never comes (the window lost the keyboard meanwhile) is made good by `reset` on blur.
export class SuperKeyTracker {
  private down = new Set<string>();
  constructor(private readonly host: Host = HOST) {}

  get held(): boolean {
    return this.down.size > 0;
  }
  // Call with every key-down and key-up the page receives while it listens.
  note(e: KeyboardEvent): void {
    if (!isSuperKey(e, this.host)) return;
    const which = e.code || e.key;
    if (e.type === "keydown") this.down.add(which);
    else if (e.type === "keyup") this.down.delete(which);
  }
  reset(): void {
    this.down.clear();
  }
}

// Texts whose wording names the host's own settings or key store.
export function micDeniedKey(host: Host = HOST): TextKey {
  return host === "windows" ? "onb.mic.denied.win" : host === "linux" ? "onb.mic.denied.linux" : "onb.mic.denied.mac";
}
export function keyStoreKey(host: Host = HOST): TextKey {
  return host === "windows" ? "settings.keys.store.win" : host === "linux" ? "settings.keys.store.linux" : "settings.keys.store.mac";
}
export function needModifierKey(host: Host = HOST): TextKey {
  return host === "linux" ? "hotkey.needMod.linux" : "hotkey.needMod";
}
export function hotkeyHelpKey(host: Host = HOST): TextKey {
  return host === "linux" ? "settings.hotkey.help.linux" : "settings.hotkey.help";
}
// Linux asks for no microphone permission: testing only shows whether the microphone records.
export function micBodyKey(host: Host = HOST): TextKey {
  return host === "linux" ? "onb.mic.body.linux" : "onb.mic.body";
}
export function micTitleKey(host: Host = HOST): TextKey {
  return host === "linux" ? "onb.mic.title.linux" : "onb.mic.title";
}
