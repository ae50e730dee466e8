import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, test } from "vitest";
import { levelFill, SettingsPage } from "./SettingsPage";
import { appShell, DEFAULT_SETTINGS, type FakeShell } from "../test/fakeShell";
import { importOnHost, renderIn, settle } from "../test/render";

async function openSettings(overrides: Record<string, unknown> = {}, lang: "es" | "en" = "es") {
  const shell = appShell(overrides);
  const view = renderIn(lang, <SettingsPage />);
  await settle();
  return { shell, view };
}

const select = (name: string) => screen.getByRole("combobox", { name }) as HTMLSelectElement;
const choose = (name: string, value: string) => fireEvent.change(select(name), { target: { value } });
const lastSaved = (shell: FakeShell) => shell.callsOf("set_settings").at(-1)?.settings as typeof DEFAULT_SETTINGS;

describe("loading", () => {
  test("shows the loading text until get_settings answers", async () => {
    appShell({ get_settings: () => new Promise(() => {}) });
    renderIn("es", <SettingsPage />);
    await settle();
    expect(screen.getByText("Cargando…")).toBeTruthy();
  });

  test("a failed get_settings shows the load error and runs no microphone test", async () => {
    const shell = appShell().fail("get_settings", "boom");
    renderIn("es", <SettingsPage />);
    expect(await screen.findByText(/No se pudieron cargar los ajustes\./)).toBeTruthy();
    await settle();
    expect(shell.callsOf("start_mic_test")).toHaveLength(0);
    expect(screen.getByRole("heading").textContent).toBe("Ajustes");
  });

  test("failed list_models, list_microphones and has_api_key leave the controls usable", async () => {
    const shell = appShell().fail("list_models", "x").fail("list_microphones", "x").fail("has_api_key", "x");
    renderIn("es", <SettingsPage />);
    await settle();
    expect(select("Modelo de voz (local)").options).toHaveLength(0);
    expect([...select("Micrófono").options].map((o) => o.text)).toEqual(["Predeterminado del sistema"]);
    expect(screen.getAllByPlaceholderText("Pegar API key")).toHaveLength(3);
    expect(shell.callsOf("has_api_key")).toEqual([{ provider: "openai" }, { provider: "groq" }, { provider: "anthropic" }]);
  });
});

describe("saving settings", () => {
  test("each change sends the whole object; a failed save shows the previous snapshot", async () => {
    const { shell } = await openSettings();
    choose("Modo de inserción", "Type");
    await settle();
    expect(lastSaved(shell)).toEqual({ ...DEFAULT_SETTINGS, insert_mode: "Type" });

    shell.fail("set_settings", "modelo desconocido: x");
    choose("Idioma de dictado", "auto");
    expect(select("Idioma de dictado").value).toBe("auto");
    await settle();
    expect(select("Idioma de dictado").value).toBe("es");
    expect(select("Modo de inserción").value).toBe("Type");
  });

  test.each([
    ["Guardar historial de dictados (solo local)", "history_enabled", false],
    ["Abrir Sonvar Voice al iniciar sesión", "launch_at_login", true],
    ["Mejorar el texto dictado con IA", "enhance_enabled", true],
  ] as const)("the check box %s saves %s", async (label, field, value) => {
    const { shell } = await openSettings();
    fireEvent.click(screen.getByLabelText(label));
    await settle();
    expect(lastSaved(shell)[field]).toBe(value);
  });

  test("the cloud provider select shows only for the cloud engine and keeps its value", async () => {
    const { shell } = await openSettings({ get_settings: { ...DEFAULT_SETTINGS, cloud_stt_provider: "groq" } });
    expect(screen.queryByRole("combobox", { name: "Nube — requiere API key" })).toBeNull();
    choose("Motor de transcripción", "cloud");
    await settle();
    expect(select("Nube — requiere API key").value).toBe("groq");
    choose("Motor de transcripción", "local");
    await settle();
    expect(screen.queryByRole("combobox", { name: "Nube — requiere API key" })).toBeNull();
    expect(lastSaved(shell)).toMatchObject({ stt_mode: "local", cloud_stt_provider: "groq" });
  });
});

describe("chooseModel", () => {
  test("a model on disk is saved without a download or a warning", async () => {
    const { shell } = await openSettings();
    choose("Modelo de voz (local)", "small-q8_0");
    await settle();
    expect(lastSaved(shell).model_id).toBe("small-q8_0");
    expect(shell.callsOf("download_model")).toHaveLength(0);
    expect(screen.queryByText(/Este modelo no está descargado/)).toBeNull();
    expect(screen.queryByRole("progressbar")).toBeNull();
  });

  test("a model not on disk downloads with a bar that only its own progress moves", async () => {
    const { shell } = await openSettings();
    shell.on("model_downloaded", false);
    choose("Modelo de voz (local)", "small-q8_0");
    await settle();
    expect(shell.callsOf("download_model")).toEqual([{ modelId: "small-q8_0" }]);
    expect(screen.getByText("Descargando modelo… 0% (se reanuda solo si se corta)")).toBeTruthy();
    act(() => shell.emit("model_download_progress", { model_id: "large-v3-turbo-q5_0", downloaded: 9, total: 10 }));
    act(() => shell.emit("model_download_progress", { model_id: "small-q8_0", downloaded: 3, total: 0 }));
    await settle();
    expect(screen.getByText(/Descargando modelo… 0%/)).toBeTruthy();
    act(() => shell.emit("model_download_progress", { model_id: "small-q8_0", downloaded: 5, total: 10 }));
    expect(await screen.findByText(/Descargando modelo… 50%/)).toBeTruthy();
    act(() => shell.emit("model_download_done", "large-v3-turbo-q5_0"));
    await settle();
    expect(screen.getByRole("progressbar")).toBeTruthy();
    act(() => shell.emit("model_download_done", "small-q8_0"));
    await settle();
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(screen.queryByText(/Este modelo no está descargado/)).toBeNull();
  });

  test("while another download runs: the refusal shows with \"Reintentar\", which tries again", async () => {
    const { shell } = await openSettings();
    shell.on("model_downloaded", false).fail("download_model", "ya hay una descarga en curso");
    choose("Modelo de voz (local)", "large-v3-turbo-q8_0");
    expect(await screen.findByText(/ya hay una descarga en curso/)).toBeTruthy();
    act(() => shell.emit("model_download_progress", { model_id: "large-v3-turbo-q5_0", downloaded: 9, total: 10 }));
    await settle();
    expect(screen.queryByRole("progressbar")).toBeNull();
    shell.on("download_model", null);
    fireEvent.click(screen.getByRole("button", { name: "Reintentar" }));
    await settle();
    expect(shell.callsOf("download_model").at(-1)).toEqual({ modelId: "large-v3-turbo-q8_0" });
    expect(screen.getByRole("progressbar")).toBeTruthy();
  });

  test("choosing a model on disk leaves an earlier error line as it was", async () => {
    const { shell } = await openSettings();
    act(() => shell.emit("model_download_error", ""));
    expect(await screen.findByText(/Falló la descarga\./)).toBeTruthy();
    choose("Modelo de voz (local)", "small-q8_0");
    await settle();
    expect(screen.getByText(/Falló la descarga\./)).toBeTruthy();
  });

  test("a model missing at load offers \"Descargar\"; progress from a running download shows the bar", async () => {
    const { shell } = await openSettings({ model_downloaded: false });
    fireEvent.click(await screen.findByRole("button", { name: "Descargar" }));
    await settle();
    expect(shell.callsOf("download_model")).toEqual([{ modelId: "large-v3-turbo-q5_0" }]);
    act(() => shell.emit("model_download_progress", { model_id: "large-v3-turbo-q5_0", downloaded: 1, total: 4 }));
    expect(await screen.findByText(/Descargando modelo… 25%/)).toBeTruthy();
  });
});

describe("the microphone", () => {
  test.each([
    [0.01, "3%", "var(--color-text-placeholder)", "Hablá para probar este micrófono"],
    [0.05, "15%", "var(--color-primary)", "Captando sonido"],
    [0.5, "100%", "var(--color-primary)", "Captando sonido"],
    [null, "0%", "var(--color-text-placeholder)", "Hablá para probar este micrófono"],
  ])("level %j fills %s", async (level, width, colour, caption) => {
    const { shell } = await openSettings();
    act(() => shell.emit("mic_level", level));
    await settle();
    const fill = screen.getByRole("meter").firstElementChild as HTMLElement;
    expect(fill.style.width).toBe(width);
    expect(fill.style.background).toBe(colour);
    expect(screen.getByText(caption)).toBeTruthy();
  });

  test("levelFill keeps to the bar", () => {
    expect([levelFill(-1), levelFill(Number.POSITIVE_INFINITY), levelFill(1 / 3)]).toEqual([0, 0, 100]);
  });

  test("the test starts on the stored device; the system default stores null and restarts it", async () => {
    const { shell } = await openSettings({ get_settings: { ...DEFAULT_SETTINGS, mic_device: "Virtual Headset" } });
    expect(shell.callsOf("start_mic_test")).toEqual([{ device: "Virtual Headset" }]);
    expect(select("Micrófono").value).toBe("Virtual Headset");
    shell.calls = [];
    choose("Micrófono", "");
    await settle();
    expect(lastSaved(shell).mic_device).toBeNull();
    expect(shell.calls.map((c) => c.cmd).filter((c) => c.endsWith("mic_test"))).toEqual(["stop_mic_test", "start_mic_test"]);
    expect(shell.callsOf("start_mic_test")).toEqual([{ device: null }]);
    expect(shell.subscribed().filter((e) => e === "mic_level")).toHaveLength(1);
  });

  test("a stored device that is not plugged in stays shown", async () => {
    await openSettings({ get_settings: { ...DEFAULT_SETTINGS, mic_device: "USB Mic" } });
    expect(select("Micrófono").value).toBe("USB Mic");
    expect([...select("Micrófono").options].map((o) => o.value)).toEqual(["", "Virtual Microphone", "Virtual Headset", "USB Mic"]);
  });

  test("a failed save of the device restarts the test on the device shown again", async () => {
    const { shell } = await openSettings();
    shell.fail("set_settings", "x");
    choose("Micrófono", "Virtual Headset");
    await settle();
    expect(select("Micrófono").value).toBe("");
    expect(shell.callsOf("start_mic_test")).toEqual([{ device: null }, { device: "Virtual Headset" }, { device: null }]);
  });

  test("leaving the page stops the test and every subscription", async () => {
    const { shell, view } = await openSettings();
    expect(shell.subscribed()).toEqual(["mic_level", "model_download_done", "model_download_error", "model_download_progress"]);
    view.unmount();
    await settle();
    expect(shell.subscribed()).toEqual([]);
    expect(shell.callsOf("stop_mic_test")).toHaveLength(1);
  });
});

describe("the shortcut", () => {
  test("restoring the default sends this host's default and shows it", async () => {
    const { shell } = await openSettings();
    fireEvent.click(screen.getByRole("button", { name: "Restaurar el predeterminado" }));
    expect(await screen.findByText("Ctrl + Shift + Espacio")).toBeTruthy();
    expect(shell.callsOf("set_hotkey")).toEqual([{ hotkey: "Control+Shift+Space" }]);
    expect(shell.callsOf("set_settings")).toHaveLength(0);
  });

  test("a taken shortcut keeps the old one shown", async () => {
    const { shell } = await openSettings();
    shell.fail("set_hotkey", "atajo_ocupado");
    fireEvent.click(screen.getByRole("button", { name: "Cambiar atajo" }));
    fireEvent.keyDown(document.body, { code: "KeyK", ctrlKey: true });
    expect(await screen.findByText(/Esa combinación ya la está usando otra app/)).toBeTruthy();
    expect(screen.getByText("Alt + Espacio")).toBeTruthy();
  });

  test.each([
    ["mac", "es", "tiene que incluir al menos una tecla modificadora (⌘, ⌥, ⌃ o ⇧)."],
    ["windows", "es", "tiene que incluir al menos una tecla modificadora (⌘, ⌥, ⌃ o ⇧)."],
    ["linux", "es", "tiene que incluir al menos una tecla modificadora (Ctrl, Alt, Shift o Super)."],
    ["mac", "en", "it must include at least one modifier key (⌘, ⌥, ⌃ or ⇧)."],
    ["linux", "en", "it must include at least one modifier key (Ctrl, Alt, Shift or Super)."],
  ] as const)("the shortcut help on %s (%s) names the modifiers as the key box shows them", async (host, lang, modifiers) => {
    const { SettingsPage: Page } = await importOnHost(host, () => import("./SettingsPage"));
    const { I18nProvider } = await import("../i18n/i18n");
    const { render } = await import("@testing-library/preact");
    appShell();
    window.localStorage.setItem("sv_lang", lang);
    render(<I18nProvider><Page /></I18nProvider>);
    await settle();
    const help = screen.getByText(modifiers, { exact: false });
    expect(help.textContent).toMatch(/^(Mantené presionado este atajo|Hold this shortcut)/);
  });
});

describe("API keys", () => {
  test("a key of blanks does nothing; one with blanks around it is stored trimmed and the field emptied", async () => {
    const { shell } = await openSettings({ has_api_key: ({ provider }: Record<string, unknown>) => provider === "anthropic" });
    const field = screen.getByLabelText("Groq") as HTMLInputElement;
    expect(field.type).toBe("password");
    fireEvent.input(field, { target: { value: "   " } });
    fireEvent.click(screen.getByRole("button", { name: "Guardar Groq" }));
    await settle();
    expect(shell.callsOf("set_api_key")).toHaveLength(0);

    fireEvent.input(field, { target: { value: "  gsk_secret \n" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await settle();
    expect(shell.callsOf("set_api_key")).toEqual([{ provider: "groq", key: "gsk_secret" }]);
    expect(screen.queryByLabelText("Groq")).toBeNull();
    expect(screen.getAllByText("Configurada")).toHaveLength(2);

    fireEvent.click(screen.getByRole("button", { name: "Quitar Groq" }));
    await settle();
    expect(shell.callsOf("delete_api_key")).toEqual([{ provider: "groq" }]);
    expect((screen.getByLabelText("Groq") as HTMLInputElement).value).toBe("");
  });

  test("a failed save keeps the typed key and says why under that row until the key is typed again", async () => {
    const { shell } = await openSettings();
    const reason = "error de configuración: keychain set: no Secret Service available";
    shell.fail("set_api_key", reason);
    const field = screen.getByLabelText("OpenAI") as HTMLInputElement;
    fireEvent.input(field, { target: { value: "sk-1" } });
    fireEvent.click(screen.getByRole("button", { name: "Guardar OpenAI" }));
    await settle();
    expect((screen.getByLabelText("OpenAI") as HTMLInputElement).value).toBe("sk-1");
    expect(screen.queryAllByText("Configurada")).toHaveLength(0);
    const alerts = screen.getAllByRole("alert");
    expect(alerts.map((a) => a.textContent)).toEqual([`No se guardó la API key: ${reason}`]);
    expect(field.parentElement!.contains(alerts[0])).toBe(true);

    fireEvent.input(field, { target: { value: "sk-2" } });
    await settle();
    expect(screen.queryAllByRole("alert")).toHaveLength(0);
  });

  test("the help names this host's key store", async () => {
    await openSettings({}, "en");
    expect(screen.getByText(/Keys are stored securely in the system keyring \(Secret Service\)\./)).toBeTruthy();
  });
});
