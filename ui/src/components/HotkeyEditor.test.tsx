import { act, fireEvent, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { HotkeyEditor } from "./HotkeyEditor";
import { advance, importOnHost, renderIn, settle } from "../test/render";

type Outcome = { resolve: () => void; reject: (e: unknown) => void };

function setup(value = "Control+Shift+Space") {
  const pending: Outcome[] = [];
  const saved: string[] = [];
  const onSave = vi.fn((hotkey: string) => {
    saved.push(hotkey);
    return new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
  });
  const onRestoreDefault = vi.fn(() => new Promise<void>((resolve, reject) => pending.push({ resolve, reject })));
  renderIn("es", <HotkeyEditor value={value} onSave={onSave} onRestoreDefault={onRestoreDefault} />);
  return { pending, saved, onSave, onRestoreDefault };
}

const press = (init: KeyboardEventInit) => fireEvent.keyDown(document.body, init);
const change = () => fireEvent.click(screen.getByRole("button", { name: "Cambiar atajo" }));
const alert = () => screen.queryByRole("alert")?.textContent ?? "";
const NEED_MOD = "Agregá al menos una tecla modificadora (Ctrl, Alt, Shift o Super) junto a la tecla.";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("capturing", () => {
  test("Option+Space is saved as \"Alt+Space\"", async () => {
    const { saved, pending } = setup();
    change();
    expect(screen.getByText("Presioná la combinación…")).toBeTruthy();
    expect(screen.getByText("Apretá Esc para cancelar.")).toBeTruthy();
    press({ code: "Space", key: " ", altKey: true });
    expect(saved).toEqual(["Alt+Space"]);
    const saving = screen.getByRole("button", { name: "Guardando…" }) as HTMLButtonElement;
    expect(saving.disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Restaurar el predeterminado" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => pending[0].resolve());
    expect(screen.getByText("Atajo guardado")).toBeTruthy();
  });

  test.each([
    ["Space alone", { code: "Space", key: " " }],
    ["Shift alone", { code: "ShiftLeft", key: "Shift", shiftKey: true }],
  ])("%s asks for a modifier and keeps capturing", async (_, init) => {
    const { onSave } = setup();
    change();
    press(init);
    await settle();
    expect(alert()).toBe(NEED_MOD);
    expect(screen.getByText("Presioná la combinación…")).toBeTruthy();
    expect(onSave).not.toHaveBeenCalled();
  });

  test.each([
    ["Escape", { code: "Escape", key: "Escape" }],
    ["Control+Escape", { code: "Escape", key: "Escape", ctrlKey: true }],
  ])("%s ends the capture without saving", async (_, init) => {
    const { onSave } = setup();
    change();
    press({ code: "KeyA", key: "a" });
    press(init);
    await settle();
    expect(onSave).not.toHaveBeenCalled();
    expect(alert()).toBe("");
    expect(screen.getByText("Ctrl + Shift + Espacio")).toBeTruthy();
  });

  test("while capturing every key is stopped before the page sees it, and released after", async () => {
    const other = vi.fn();
    document.body.addEventListener("keydown", other);
    try {
      setup();
      change();
      const event = new KeyboardEvent("keydown", { code: "KeyB", key: "b", bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      expect(other).not.toHaveBeenCalled();
      expect(event.defaultPrevented).toBe(true);
      fireEvent.click(screen.getByRole("button", { name: "Cancelar" }));
      await settle();
      press({ code: "KeyB", key: "b" });
      expect(other).toHaveBeenCalledTimes(1);
    } finally {
      document.body.removeEventListener("keydown", other);
    }
  });
});

// Key events as WebKitGTK on X11 sends them: the Super key is code "OSLeft" with key "Super", and
// metaKey stays false on it and on the keys pressed with it.
describe("Super on Linux", () => {
  const superDown = (init: KeyboardEventInit = {}) => press({ code: "OSLeft", key: "Super", ...init });
  const superUp = (init: KeyboardEventInit = {}) => fireEvent.keyUp(document.body, { code: "OSLeft", key: "Super", ...init });

  test("Super+J is saved as \"Super+KeyJ\"", async () => {
    const { saved } = setup();
    change();
    superDown();
    await settle();
    expect(alert()).toBe(NEED_MOD);
    press({ code: "KeyJ", key: "j" });
    expect(saved).toEqual(["Super+KeyJ"]);
  });

  test("Shift then Super then J is saved as \"Shift+Super+KeyJ\", never with the Super key as the key", async () => {
    const { saved } = setup();
    change();
    press({ code: "ShiftLeft", key: "Shift", shiftKey: true });
    superDown({ shiftKey: true });
    await settle();
    expect(saved).toEqual([]);
    expect(alert()).toBe(NEED_MOD);
    press({ code: "KeyJ", key: "J", shiftKey: true });
    expect(saved).toEqual(["Shift+Super+KeyJ"]);
  });

  test.each([
    ["let go", () => superUp()],
    ["lost with the window's focus", () => window.dispatchEvent(new FocusEvent("blur"))],
  ])("Super %s no longer counts", async (_, letGo) => {
    const { saved, onSave } = setup();
    change();
    superDown();
    letGo();
    press({ code: "KeyJ", key: "j" });
    await settle();
    expect(onSave).not.toHaveBeenCalled();
    expect(alert()).toBe(NEED_MOD);
    press({ code: "KeyJ", key: "j", ctrlKey: true });
    expect(saved).toEqual(["Control+KeyJ"]);
  });

  test("a Super press from an earlier capture is forgotten", async () => {
    const { saved } = setup();
    change();
    superDown();
    fireEvent.click(screen.getByRole("button", { name: "Cancelar" }));
    await settle();
    change();
    press({ code: "KeyJ", key: "j", altKey: true });
    expect(saved).toEqual(["Alt+KeyJ"]);
  });
});

describe("other hosts read Command and the Windows key from metaKey", () => {
  test.each(["mac", "windows"] as const)("%s", async (host) => {
    const { HotkeyEditor: Editor } = await importOnHost(host, () => import("./HotkeyEditor"));
    const { I18nProvider } = await import("../i18n/i18n");
    const { render } = await import("@testing-library/preact");
    const saved: string[] = [];
    window.localStorage.setItem("sv_lang", "es");
    render(
      <I18nProvider>
        <Editor value="Alt+Space" onSave={async (h) => void saved.push(h)} onRestoreDefault={async () => {}} />
      </I18nProvider>,
    );
    change();
    press({ code: "MetaLeft", key: "Meta", metaKey: true });
    press({ code: "KeyJ", key: "j" });
    await settle();
    expect(saved).toEqual([]);
    press({ code: "KeyD", key: "d", shiftKey: true, metaKey: true });
    expect(saved).toEqual(["Shift+Super+KeyD"]);
  });
});

describe("save failures", () => {
  test.each([
    ["atajo_ocupado", "Esa combinación ya la está usando otra app. Se mantuvo la anterior; probá con otra."],
    ["error: atajo_invalido", "Esa combinación no es válida como atajo global."],
    ["anything else", "No se pudo cambiar el atajo."],
  ])("%s shows its message and keeps the old shortcut", async (error, message) => {
    const { pending } = setup();
    change();
    press({ code: "KeyD", key: "d", shiftKey: true, metaKey: true });
    await act(async () => pending[0].reject(error));
    expect(alert()).toBe(message);
    expect(screen.getByText("Ctrl + Shift + Espacio")).toBeTruthy();
  });

  test("a failed restore always shows the generic message", async () => {
    const { pending, onRestoreDefault } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Restaurar el predeterminado" }));
    expect(onRestoreDefault).toHaveBeenCalledTimes(1);
    await act(async () => pending[0].reject("atajo_ocupado"));
    expect(alert()).toBe("No se pudo cambiar el atajo.");
  });
});

describe("\"ok\"", () => {
  test("turns back to idle after 1600 ms", async () => {
    const { pending } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Restaurar el predeterminado" }));
    await act(async () => pending[0].resolve());
    await advance(1599);
    expect(screen.getByText("Atajo guardado")).toBeTruthy();
    await advance(1);
    expect(screen.queryByText("Atajo guardado")).toBeNull();
  });

  test("unless something happened first: a new \"ok\" gets its own 1600 ms", async () => {
    const { pending } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Restaurar el predeterminado" }));
    await act(async () => pending[0].resolve());
    await advance(500);
    change();
    press({ code: "KeyK", key: "k", ctrlKey: true });
    await act(async () => pending[1].resolve());
    // The first "ok" would have ended at 1600 ms.
    await advance(1400);
    expect(screen.getByText("Atajo guardado")).toBeTruthy();
    await advance(200);
    expect(screen.queryByText("Atajo guardado")).toBeNull();
  });
});

test("an empty shortcut shows a dash", () => {
  renderIn("es", <HotkeyEditor value="" onSave={async () => {}} onRestoreDefault={async () => {}} />);
  expect(screen.getByText("—")).toBeTruthy();
});
