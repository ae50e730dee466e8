import { describe, expect, test } from "vitest";
import { translate } from "../i18n/i18n";
import {
  defaultHotkey, downloadPercent, formatHotkey, hostFromUserAgent, hotkeyFromKeyEvent, keyLabel, SuperKeyTracker,
  type Host,
} from "./platform";
import { USER_AGENTS } from "../test/render";

const es = (key: string, values?: Record<string, string | number>) => translate("es", key, values);
const en = (key: string, values?: Record<string, string | number>) => translate("en", key, values);

describe("host from the user-agent text", () => {
  test.each([
    [USER_AGENTS.mac, "mac"],
    [USER_AGENTS.windows, "windows"],
    ["something on WINDOWS phone", "windows"],
    [USER_AGENTS.linux, "linux"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", "mac"],
    ["", "mac"],
  ])("%s → %s", (ua, host) => {
    expect(hostFromUserAgent(ua)).toBe(host);
  });

  test.each([
    ["mac", "Alt+Space"],
    ["windows", "Control+Shift+Space"],
    ["linux", "Control+Shift+Space"],
  ] as const)("default shortcut on %s is %s", (host, hotkey) => {
    expect(defaultHotkey(host)).toBe(hotkey);
  });
});

describe("formatHotkey", () => {
  test.each<[string, Host, string]>([
    ["", "mac", ""],
    ["", "windows", ""],
    ["", "linux", ""],
    ["Alt+Space", "mac", "⌥ Espacio"],
    ["Shift+Super+KeyD", "mac", "⇧⌘ D"],
    ["Super+Control+Digit1", "mac", "⌃⌘ 1"],
    ["Alt", "mac", "⌥"],
    ["Space", "mac", "Espacio"],
    [" Alt + + Space + KeyQ", "mac", "⌥ Espacio"],
    ["Control+Shift+Space", "windows", "Ctrl + Shift + Espacio"],
    ["Super+Alt+F5", "windows", "Alt + Win + F5"],
    ["Alt", "windows", "Alt"],
    ["Control+Shift+Space", "linux", "Ctrl + Shift + Espacio"],
    ["Super+Alt+F5", "linux", "Alt + Super + F5"],
    ["Shift+Super+KeyD", "linux", "Shift + Super + D"],
    ["Alt", "linux", "Alt"],
  ])("%j on %s shows %j", (text, host, shown) => {
    expect(formatHotkey(text, es, host)).toBe(shown);
  });

  test("key names follow the interface language", () => {
    expect(formatHotkey("Alt+Space", en, "mac")).toBe("⌥ Space");
    expect(formatHotkey("Control+Escape", en, "linux")).toBe("Ctrl + Esc");
  });
});

describe("keyLabel", () => {
  test.each([
    ["Space", "Espacio"], ["Enter", "Intro"], ["Tab", "Tab"], ["Escape", "Esc"],
    ["KeyD", "D"], ["Digit5", "5"], ["F5", "F5"], ["F12", "F12"], ["F123", "F123"],
    ["ArrowUp", "↑"], ["ArrowDown", "↓"], ["ArrowLeft", "←"], ["ArrowRight", "→"],
    ["Comma", ","], ["Period", "."], ["Slash", "/"], ["Backslash", "\\"],
    ["Semicolon", ";"], ["Quote", "'"], ["BracketLeft", "["], ["BracketRight", "]"],
    ["Minus", "-"], ["Equal", "="], ["Backquote", "`"],
    ["Numpad7", "Numpad7"], ["toString", "toString"], ["", ""],
  ])("%s → %s", (code, label) => {
    expect(keyLabel(code, es)).toBe(label);
  });
});

test.each([
  [0, 0, 0],
  [5, 1000, 1],
  [4, 1000, 0],
  [1005, 1000, 100],
  [420, 1000, 42],
  [10, 0, 0],
  [10, -1, 0],
])("downloadPercent(%d, %d) = %d", (downloaded, total, percent) => {
  expect(downloadPercent(downloaded, total)).toBe(percent);
});

describe("hotkeyFromKeyEvent", () => {
  const key = (code: string, mods: Partial<KeyboardEventInit> = {}) => new KeyboardEvent("keydown", { code, ...mods });
  // What each host's web view reports. WebKitGTK on X11 names Super "OSLeft"/"OSRight" with key
  // "Super" and never sets metaKey; whether Super is held comes from its own presses.
  test.each<[Host, KeyboardEvent, boolean, string | null]>([
    ["mac", key("Space", { altKey: true }), false, "Alt+Space"],
    ["mac", key("KeyD", { shiftKey: true, metaKey: true }), false, "Shift+Super+KeyD"],
    ["mac", key("Digit1", { metaKey: true, ctrlKey: true }), false, "Control+Super+Digit1"],
    ["mac", key("Space"), false, null],
    ["mac", key("ShiftLeft", { shiftKey: true }), false, null],
    ["mac", key("AltRight", { altKey: true, ctrlKey: true }), false, null],
    ["mac", key("MetaLeft", { metaKey: true }), false, null],
    ["mac", key("", { ctrlKey: true }), false, null],
    // Other hosts keep reading metaKey alone.
    ["mac", key("KeyJ"), true, null],
    ["windows", key("KeyJ", { metaKey: true }), false, "Super+KeyJ"],
    ["windows", key("KeyJ"), true, null],
    ["windows", key("OSLeft", { key: "Super", shiftKey: true }), false, "Shift+OSLeft"],
    ["linux", key("KeyJ"), true, "Super+KeyJ"],
    ["linux", key("KeyD", { shiftKey: true }), true, "Shift+Super+KeyD"],
    ["linux", key("KeyJ", { ctrlKey: true, altKey: true }), false, "Control+Alt+KeyJ"],
    ["linux", key("KeyJ", { metaKey: true }), false, "Super+KeyJ"],
    ["linux", key("KeyJ"), false, null],
    ["linux", key("OSLeft", { key: "Super", shiftKey: true }), true, null],
    ["linux", key("OSRight", { key: "Super", ctrlKey: true }), true, null],
    ["linux", key("MetaLeft", { key: "Meta" }), true, null],
    // X gives Shift+Alt the Meta keysym: still the Alt key, not Super.
    ["linux", key("AltLeft", { key: "Meta", shiftKey: true, altKey: true }), false, null],
  ])("%s: %#", (host, event, superDown, hotkey) => {
    expect(hotkeyFromKeyEvent(event, host, superDown)).toBe(hotkey);
  });
});

describe("SuperKeyTracker", () => {
  const event = (type: "keydown" | "keyup", code: string, key: string) => new KeyboardEvent(type, { code, key });

  test("on Linux, held from the Super key's down to its up, through either Super key", () => {
    const tracker = new SuperKeyTracker("linux");
    expect(tracker.held).toBe(false);
    tracker.note(event("keydown", "OSLeft", "Super"));
    tracker.note(event("keydown", "KeyJ", "j"));
    expect(tracker.held).toBe(true);
    tracker.note(event("keydown", "OSRight", "Super"));
    tracker.note(event("keyup", "OSLeft", "Super"));
    expect(tracker.held).toBe(true);
    tracker.note(event("keyup", "OSRight", "Super"));
    expect(tracker.held).toBe(false);
    // The Alt key giving "Meta" under Shift is not Super.
    tracker.note(event("keydown", "AltLeft", "Meta"));
    expect(tracker.held).toBe(false);
    tracker.note(event("keydown", "OSLeft", "Super"));
    tracker.reset();
    expect(tracker.held).toBe(false);
  });
});
