import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, test, vi } from "vitest";
import { HomePage } from "./HomePage";
import { appShell, DEFAULT_SETTINGS } from "../test/fakeShell";
import { renderIn, settle } from "../test/render";

function dotOf(phaseText: string): string {
  const dot = screen.getByText(phaseText).parentElement!.previousElementSibling as HTMLElement;
  return dot.style.background;
}

describe("the phase card", () => {
  test.each([
    ["idle", "Listo para dictar", "var(--color-text-placeholder)"],
    ["recording", "Escuchando…", "var(--color-primary)"],
    ["transcribing", "Transcribiendo…", "var(--color-text-placeholder)"],
    ["enhancing", "Mejorando con IA…", "var(--color-text-placeholder)"],
    ["inserting", "Insertando texto…", "var(--color-text-placeholder)"],
    ["error", "Ocurrió un problema", "var(--color-error)"],
  ])("%s: %s with its dot", async (phase, text, colour) => {
    const shell = appShell();
    renderIn("es", <HomePage onGoSettings={() => {}} />);
    await settle();
    act(() => shell.emit("phase", phase));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(dotOf(text)).toBe(colour);
  });

  test("an error with its message, then back to idle without it", async () => {
    const shell = appShell();
    renderIn("es", <HomePage onGoSettings={() => {}} />);
    await settle();
    act(() => {
      shell.emit("phase_error", "No se detectó voz.");
      shell.emit("phase", "error");
    });
    expect(await screen.findByText("No se detectó voz.")).toBeTruthy();
    expect(dotOf("Ocurrió un problema")).toBe("var(--color-error)");
    act(() => shell.emit("phase", "idle"));
    expect(await screen.findByText("Listo para dictar")).toBeTruthy();
    expect(screen.queryByText("No se detectó voz.")).toBeNull();
    act(() => shell.emit("phase", "error"));
    expect(await screen.findByText("Ocurrió un problema")).toBeTruthy();
    expect(screen.queryByText("No se detectó voz.")).toBeNull();
  });

  test.each([null, ""])("an error message of %j shows the phase alone", async (payload) => {
    const shell = appShell();
    renderIn("es", <HomePage onGoSettings={() => {}} />);
    await settle();
    act(() => {
      shell.emit("phase_error", payload);
      shell.emit("phase", "error");
    });
    const text = await screen.findByText("Ocurrió un problema");
    expect(text.nextElementSibling).toBeNull();
  });
});

describe("the shortcut", () => {
  test.each([
    ["es", "Alt+Space", "Alt + Espacio"],
    ["es", "Control+Shift+Space", "Ctrl + Shift + Espacio"],
    ["en", "Control+Shift+Space", "Ctrl + Shift + Space"],
  ] as const)("%s %s shows in bold on this Linux host", async (lang, hotkey, shown) => {
    appShell({ get_settings: { ...DEFAULT_SETTINGS, hotkey } });
    renderIn(lang, <HomePage onGoSettings={() => {}} />);
    expect((await screen.findByText(shown)).tagName).toBe("STRONG");
  });

  test("a failed get_settings keeps the default shortcut", async () => {
    appShell().fail("get_settings", "boom");
    renderIn("es", <HomePage onGoSettings={() => {}} />);
    await settle();
    expect(screen.getByText("Ctrl + Shift + Espacio").tagName).toBe("STRONG");
  });
});

test("the missing-model warning: shown, hidden by any model's download, and leads to the settings", async () => {
  const shell = appShell({ model_ready: false });
  const onGoSettings = vi.fn();
  renderIn("es", <HomePage onGoSettings={onGoSettings} />);
  const warning = await screen.findByText(/El modelo de voz todavía no está descargado/);
  fireEvent.click(screen.getByRole("button", { name: "Ir a Ajustes" }));
  expect(onGoSettings).toHaveBeenCalledTimes(1);
  act(() => shell.emit("model_download_done", "small-q8_0"));
  await settle();
  expect(warning.isConnected).toBe(false);
});

test("a failed model_ready leaves the warning hidden", async () => {
  appShell().fail("model_ready", "boom");
  renderIn("es", <HomePage onGoSettings={() => {}} />);
  await settle();
  expect(screen.queryByText(/El modelo de voz todavía no está descargado/)).toBeNull();
});
