import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, test, vi } from "vitest";
import { OnboardingWizard, wizardSteps } from "./OnboardingWizard";
import { KeyboardIcon, OptionKeyIcon } from "../components/icons";
import { translate } from "../i18n/i18n";
import { appShell, DEFAULT_SETTINGS } from "../test/fakeShell";
import { advance, importOnHost, renderIn, settle } from "../test/render";

const dots = (container: Element) => container.querySelectorAll("[aria-hidden=true] > span").length;
const next = () => fireEvent.click(screen.getByRole("button", { name: "Continuar" }));

describe("steps per host", () => {
  // Linux asks for no microphone permission, so its step is not titled after one.
  test.each([
    ["mac", ["welcome", "mic", "accessibility", "model", "hotkey", "done"], OptionKeyIcon, ["Permiso de micrófono", "Microphone permission"]],
    ["windows", ["welcome", "mic", "model", "hotkey", "done"], KeyboardIcon, ["Permiso de micrófono", "Microphone permission"]],
    ["linux", ["welcome", "mic", "model", "hotkey", "done"], KeyboardIcon, ["Tu micrófono", "Your microphone"]],
  ] as const)("%s", (host, ids, hotkeyIcon, micTitles) => {
    const steps = wizardSteps(host);
    expect(steps.map((s) => s.id)).toEqual(ids);
    expect(steps.find((s) => s.id === "hotkey")?.icon).toBe(hotkeyIcon);
    const micTitle = steps.find((s) => s.id === "mic")!.title;
    expect([translate("es", micTitle), translate("en", micTitle)]).toEqual(micTitles);
  });

  const askedForPermission = "Al probar el micrófono, el sistema te va a pedir el permiso.";
  const noPermissionOnLinux = "Al probar el micrófono comprobamos que se pueda grabar; en Linux no hace falta dar ningún permiso.";
  test.each([
    ["mac", 6, "Permiso de micrófono", "Permiso de Accesibilidad", "⌥ Espacio", "Sin acceso: activá Sonvar Voice en Ajustes del Sistema → Privacidad y seguridad → Micrófono", askedForPermission],
    ["windows", 5, "Permiso de micrófono", "Modelo de voz", "Ctrl + Shift + Espacio", "Sin acceso: activá Sonvar Voice en Configuración → Privacidad y seguridad → Micrófono", askedForPermission],
    ["linux", 5, "Tu micrófono", "Modelo de voz", "Ctrl + Shift + Espacio", "Sin acceso: revisá que el micrófono esté conectado y activado en la configuración de sonido del sistema", noPermissionOnLinux],
  ] as const)("the wizard on %s: %d dots, the microphone step and the one after it, the default shortcut, the microphone texts", async (host, count, micTitle, third, shortcut, denied, micBody) => {
    const { OnboardingWizard: Wizard } = await importOnHost(host, () => import("./OnboardingWizard"));
    const { I18nProvider } = await import("../i18n/i18n");
    appShell({ request_mic_permission: false }).fail("get_settings", "boom");
    window.localStorage.setItem("sv_lang", "es");
    const { render } = await import("@testing-library/preact");
    const { container } = render(<I18nProvider><Wizard onDone={() => {}} /></I18nProvider>);
    await settle();
    expect(dots(container)).toBe(count);
    next();
    expect(screen.getByRole("heading").textContent).toBe(micTitle);
    expect(screen.getByText(micBody, { exact: false })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Probar micrófono" }));
    expect(await screen.findByText(denied)).toBeTruthy();
    next();
    expect(screen.getByRole("heading").textContent).toBe(third);
    while (!screen.queryByText("Tu atajo de dictado")) next();
    expect(screen.getByText(shortcut).tagName).toBe("STRONG");
  });
});

describe("the model step", () => {
  async function atModelStep(overrides: Record<string, unknown> = {}) {
    const shell = appShell({ model_downloaded: false, ...overrides });
    const view = renderIn("es", <OnboardingWizard onDone={() => {}} />);
    await settle();
    next();
    next();
    expect(screen.getByRole("heading").textContent).toBe("Modelo de voz");
    return { shell, view };
  }

  test("names the model, downloads with a moving bar and ends ready", async () => {
    const { shell } = await atModelStep();
    expect(screen.getByText(/\(Whisper Large v3 Turbo \(Q5\) — 574 MB\)/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Descargar modelo" }));
    await settle();
    expect(shell.callsOf("download_model")).toEqual([{ modelId: "large-v3-turbo-q5_0" }]);
    expect(screen.getByText("Descargando… 0%")).toBeTruthy();
    act(() => shell.emit("model_download_progress", { model_id: "large-v3-turbo-q5_0", downloaded: 420, total: 1000 }));
    expect(await screen.findByText("Descargando… 42%")).toBeTruthy();
    act(() => shell.emit("model_download_done", "large-v3-turbo-q5_0"));
    expect(await screen.findByText("Modelo listo")).toBeTruthy();
  });

  test("events of another model are ignored once the model is known", async () => {
    const { shell } = await atModelStep();
    act(() => shell.emit("model_download_progress", { model_id: "small-q8_0", downloaded: 5, total: 10 }));
    act(() => shell.emit("model_download_done", "small-q8_0"));
    await settle();
    expect(screen.queryByText(/Descargando…/)).toBeNull();
    expect(screen.queryByText("Modelo listo")).toBeNull();
    expect(screen.getByRole("button", { name: "Descargar modelo" })).toBeTruthy();
  });

  test("while the model is unknown, any model's progress is taken as the wizard's own", async () => {
    const shell = appShell().fail("get_settings", "boom");
    renderIn("es", <OnboardingWizard onDone={() => {}} />);
    await settle();
    next();
    next();
    expect(screen.getByText(/\(≈570 MB\)/)).toBeTruthy();
    act(() => shell.emit("model_download_progress", { model_id: "small-q8_0", downloaded: 1, total: 2 }));
    expect(await screen.findByText("Descargando… 50%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Atrás" }));
    next();
    act(() => shell.emit("model_download_error", "modelo desconocido: "));
    fireEvent.click(await screen.findByRole("button", { name: "Descargar modelo" }));
    await settle();
    expect(shell.callsOf("download_model")).toEqual([{ modelId: "" }]);
  });

  test.each([
    ["an empty payload", "", "Falló la descarga. — probá de nuevo."],
    ["a message", "sin conexión", "sin conexión — probá de nuevo."],
  ])("a download error with %s shows it inside the retry box, with the button again", async (_, payload, text) => {
    const { shell } = await atModelStep();
    fireEvent.click(screen.getByRole("button", { name: "Descargar modelo" }));
    await settle();
    act(() => shell.emit("model_download_error", payload));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Descargar modelo" })).toBeTruthy();
  });

  test("a refused download_model shows its text", async () => {
    await atModelStep({ download_model: () => { throw "ya hay una descarga en curso"; } });
    fireEvent.click(screen.getByRole("button", { name: "Descargar modelo" }));
    expect(await screen.findByText("ya hay una descarga en curso — probá de nuevo.")).toBeTruthy();
  });

  test("a download goes on across steps: the done step warns until it ends, the model step shows the latest percent", async () => {
    const { shell } = await atModelStep();
    fireEvent.click(screen.getByRole("button", { name: "Descargar modelo" }));
    next();
    next();
    const warning = /Ojo: el modelo de voz todavía no está descargado/;
    expect(screen.getByText(warning)).toBeTruthy();
    act(() => shell.emit("model_download_progress", { model_id: "large-v3-turbo-q5_0", downloaded: 7, total: 10 }));
    fireEvent.click(screen.getByRole("button", { name: "Atrás" }));
    fireEvent.click(screen.getByRole("button", { name: "Atrás" }));
    expect(await screen.findByText("Descargando… 70%")).toBeTruthy();
    next();
    next();
    act(() => shell.emit("model_download_done", "large-v3-turbo-q5_0"));
    await settle();
    expect(screen.queryByText(warning)).toBeNull();
  });

  test("a model already on disk is ready at once and the done step has no warning", async () => {
    appShell({ model_downloaded: true, get_settings: { ...DEFAULT_SETTINGS, hotkey: "Control+Alt+KeyD" } });
    renderIn("es", <OnboardingWizard onDone={() => {}} />);
    await settle();
    next();
    next();
    expect(screen.getByText("Modelo listo")).toBeTruthy();
    next();
    expect(screen.getByText("Ctrl + Alt + D")).toBeTruthy();
    next();
    expect(screen.getByText(/Probá ahora: abrí cualquier campo de texto, mantené Ctrl \+ Alt \+ D y decí algo/)).toBeTruthy();
    expect(screen.queryByText(/Ojo:/)).toBeNull();
  });
});

test("the last step starts dictating; every other step can be skipped", async () => {
  appShell();
  const onDone = vi.fn();
  renderIn("en", <OnboardingWizard onDone={onDone} />);
  await settle();
  expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
  for (let i = 0; i < 4; i++) {
    expect(screen.getByRole("button", { name: "Skip" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
  }
  expect(screen.queryByRole("button", { name: "Skip" })).toBeNull();
  expect(onDone).not.toHaveBeenCalled();
  fireEvent.click(screen.getByRole("button", { name: "Start dictating" }));
  expect(onDone).toHaveBeenCalledTimes(1);
});

test("the microphone test moves through probando to ok", async () => {
  let answer: (ok: boolean) => void = () => {};
  appShell({ request_mic_permission: () => new Promise<boolean>((resolve) => (answer = resolve)) });
  renderIn("es", <OnboardingWizard onDone={() => {}} />);
  await settle();
  next();
  fireEvent.click(screen.getByRole("button", { name: "Probar micrófono" }));
  await settle();
  const busy = screen.getByRole("button", { name: "Probando…" }) as HTMLButtonElement;
  expect(busy.disabled).toBe(true);
  await act(() => answer(true));
  expect(await screen.findByText("Micrófono funcionando")).toBeTruthy();
});

describe("accessibility polling (macOS)", () => {
  test("asks at once and every 1.5 s, shows the grant, and stops when the step changes", async () => {
    vi.useFakeTimers();
    try {
      const { OnboardingWizard: Wizard } = await importOnHost("mac", () => import("./OnboardingWizard"));
      const { I18nProvider } = await import("../i18n/i18n");
      const { render } = await import("@testing-library/preact");
      let granted = false;
      const shell = appShell({ accessibility_granted: () => granted });
      window.localStorage.setItem("sv_lang", "es");
      render(<I18nProvider><Wizard onDone={() => {}} /></I18nProvider>);
      await settle();
      next();
      next();
      await settle();
      expect(screen.getByText("Esperando el permiso…")).toBeTruthy();
      expect(shell.callsOf("accessibility_granted")).toHaveLength(1);
      await advance(3000);
      expect(shell.callsOf("accessibility_granted")).toHaveLength(3);

      next();
      await advance(6000);
      expect(shell.callsOf("accessibility_granted")).toHaveLength(3);

      fireEvent.click(screen.getByRole("button", { name: "Atrás" }));
      await settle();
      granted = true;
      await advance(1500);
      expect(screen.getByText("Permiso concedido")).toBeTruthy();
      const asked = shell.callsOf("accessibility_granted").length;
      await advance(6000);
      expect(shell.callsOf("accessibility_granted")).toHaveLength(asked);
    } finally {
      vi.useRealTimers();
    }
  });
});
