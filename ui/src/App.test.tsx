import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, test, vi } from "vitest";
import { App } from "./App";
import { appShell } from "./test/fakeShell";
import { renderIn, settle } from "./test/render";

const WIZARD = "Bienvenido a Sonvar Voice";
const HOME_PHASE = "Listo para dictar";

describe("the onboarding gate", () => {
  test.each([
    ["model missing, never onboarded", false, null, "wizard"],
    ["model ready, never onboarded", true, null, "layout"],
    ["model missing, onboarded before", false, "1", "layout"],
    ["model_ready fails", "fail", null, "layout"],
  ] as const)("%s → %s", async (_, ready, onboarded, shown) => {
    const shell = appShell();
    if (ready === "fail") shell.fail("model_ready", "boom");
    else shell.on("model_ready", ready);
    if (onboarded) window.localStorage.setItem("sv_onboarded", onboarded);
    renderIn("es", <App />);
    if (shown === "wizard") {
      expect(await screen.findByText(WIZARD)).toBeTruthy();
      expect(screen.queryByRole("navigation")).toBeNull();
    } else {
      expect(await screen.findByText(HOME_PHASE)).toBeTruthy();
      expect(screen.queryByText(WIZARD)).toBeNull();
    }
  });

  test("nothing is drawn until model_ready answers", async () => {
    let answer: (ready: boolean) => void = () => {};
    appShell().on("model_ready", () => new Promise<boolean>((resolve) => (answer = resolve)));
    const { container } = renderIn("es", <App />);
    await settle();
    expect(container.innerHTML).toBe("");
    await act(() => answer(true));
    expect(await screen.findByText(HOME_PHASE)).toBeTruthy();
  });

  test("skipping the wizard opens the home page and remembers it", async () => {
    appShell({ model_ready: false });
    renderIn("es", <App />);
    fireEvent.click(await screen.findByText("Omitir"));
    expect(await screen.findByText(HOME_PHASE)).toBeTruthy();
    expect(window.localStorage.getItem("sv_onboarded")).toBe("1");
  });

  test("\"navigate\" while the wizard shows keeps it, and its route opens when it ends", async () => {
    const shell = appShell({ model_ready: false });
    renderIn("es", <App />);
    await screen.findByText(WIZARD);
    await settle();
    act(() => shell.emit("navigate", "settings"));
    expect(screen.getByText(WIZARD)).toBeTruthy();
    fireEvent.click(screen.getByText("Omitir"));
    expect(await screen.findByText("Modo de inserción")).toBeTruthy();
  });
});

describe("the main layout", () => {
  test("shows the version and moves between routes by the sidebar and by \"navigate\"", async () => {
    const shell = appShell();
    renderIn("es", <App />);
    expect(await screen.findByText("ver. 2007262325")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Historial" }));
    expect(await screen.findByText("Todavía no hay dictados guardados.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Historial" }).getAttribute("aria-current")).toBe("page");

    for (const payload of ["elsewhere", 3, null, { route: "home" }]) act(() => shell.emit("navigate", payload));
    await settle();
    expect(screen.getByText("Todavía no hay dictados guardados.")).toBeTruthy();

    act(() => shell.emit("navigate", "home"));
    expect(await screen.findByText(HOME_PHASE)).toBeTruthy();
  });

  test("a failed build_version leaves the version line empty", async () => {
    appShell().fail("build_version", "boom");
    renderIn("es", <App />);
    await screen.findByText(HOME_PHASE);
    expect(screen.queryByText(/ver\./)).toBeNull();
  });

  test("pages visited many times leave no subscription or microphone test behind", async () => {
    const shell = appShell();
    renderIn("es", <App />);
    await screen.findByText(HOME_PHASE);
    for (let round = 0; round < 5; round++) {
      for (const name of ["Ajustes", "Historial", "Inicio"]) {
        fireEvent.click(screen.getByRole("button", { name }));
        await settle();
      }
    }
    await settle();
    expect(shell.subscribed()).toEqual(["model_download_done", "navigate", "phase", "phase_error"]);
    expect(shell.callsOf("start_mic_test")).toHaveLength(5);
    expect(shell.callsOf("stop_mic_test")).toHaveLength(5);
  });
});

describe("LanguagePicker", () => {
  test("is a list box button with its expanded state; choosing an option switches the language", async () => {
    appShell();
    renderIn("es", <App />);
    await screen.findByText(HOME_PHASE);
    const button = screen.getByRole("button", { name: "Idioma" });
    expect(button.getAttribute("aria-haspopup")).toBe("listbox");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    const options = screen.getAllByRole("option");
    expect(options.map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["Español✓", "true"],
      ["Inglés", "false"],
    ]);
    fireEvent.click(options[1]);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(await screen.findByText("Ready to dictate")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Language" }).textContent).toContain("English");
    expect(window.localStorage.getItem("sv_lang")).toBe("en");
  });

  test("a press outside the picker closes it; one inside does not", async () => {
    appShell();
    renderIn("en", <App />);
    await screen.findByText("Ready to dictate");
    fireEvent.click(screen.getByRole("button", { name: "Language" }));
    fireEvent.mouseDown(screen.getByRole("listbox"));
    expect(screen.queryByRole("listbox")).not.toBeNull();
    fireEvent.mouseDown(screen.getByText("Ready to dictate"));
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

test("the main layout's first draw is marked for timing", async () => {
  const mark = vi.spyOn(performance, "mark");
  appShell();
  renderIn("es", <App />);
  await screen.findByText(HOME_PHASE);
  await vi.waitFor(() => expect(mark).toHaveBeenCalledWith("sonvar-main-layout"));
  vi.restoreAllMocks();
});

test("the language list answers the keyboard: Enter chooses, Escape closes", async () => {
  appShell();
  renderIn("es", <App />);
  await screen.findByText(HOME_PHASE);
  fireEvent.click(screen.getByRole("button", { name: "Idioma" }));
  fireEvent.keyDown(document.body, { key: "Escape" });
  expect(screen.queryByRole("listbox")).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "Idioma" }));
  fireEvent.keyDown(screen.getByRole("option", { name: "Inglés" }), { key: "Enter" });
  expect(await screen.findByText("Ready to dictate")).toBeTruthy();
});
