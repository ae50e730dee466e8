import { fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, test, vi } from "vitest";
import { formatAudioSecs, HistoryPage } from "./HistoryPage";
import { appShell, DEFAULT_SETTINGS, type FakeShell } from "../test/fakeShell";
import { renderIn, settle } from "../test/render";
import type { HistoryEntry } from "../lib/api";

const entry = (id: number, text = `dictado ${id}`, audio_secs = 1.5): HistoryEntry => ({
  id, text, engine: "whisper-local/small-q8_0", audio_secs, created_at: Date.UTC(2026, 0, 2, 15, 4, 5) + id,
});

// A history store behind the fake shell: newest first, honouring the limit, with delete and clear.
function withHistory(rows: HistoryEntry[], extra: Record<string, unknown> = {}): { shell: FakeShell; rows: HistoryEntry[] } {
  const store = { rows: [...rows] };
  const shell = appShell({
    history_list: ({ limit }: Record<string, unknown>) => store.rows.slice(0, Number(limit)),
    history_delete: ({ id }: Record<string, unknown>) => {
      store.rows = store.rows.filter((r) => r.id !== id);
    },
    history_clear: () => {
      store.rows = [];
    },
    ...extra,
  });
  return { shell, get rows() { return store.rows; } };
}

const cards = () => screen.queryAllByRole("article");

test("150 stored dictations show the newest 100", async () => {
  const { shell } = withHistory(Array.from({ length: 150 }, (_, i) => entry(150 - i)));
  renderIn("es", <HistoryPage />);
  await settle();
  expect(shell.callsOf("history_list")).toEqual([{ limit: 100 }]);
  expect(cards()).toHaveLength(100);
  expect(cards()[0].textContent).toContain("dictado 150");
  expect(cards()[99].textContent).toContain("dictado 51");
});

describe("the meta line", () => {
  test.each([
    [0, "0.0"], [12.96, "13.0"], [3.24, "3.2"], [330, "330.0"], [Number.NaN, "0.0"],
  ])("audio_secs %d shows %ss", (secs, shown) => {
    expect(formatAudioSecs(secs)).toBe(shown);
  });

  test.each([
    ["es", "es"],
    ["en", "en-US"],
  ] as const)("in %s the time uses the %s locale, then the length", async (lang, locale) => {
    withHistory([entry(1, "hola", 12.96)]);
    renderIn(lang, <HistoryPage />);
    await settle();
    const time = new Date(entry(1).created_at).toLocaleString(locale);
    expect(screen.getByText(`${time} · 13.0s`)).toBeTruthy();
  });
});

describe("clearing", () => {
  test("declining the confirmation changes nothing", async () => {
    const { shell } = withHistory([entry(1), entry(2)]);
    const confirm = vi.fn(() => false);
    vi.stubGlobal("confirm", confirm);
    renderIn("es", <HistoryPage />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Vaciar todo" }));
    await settle();
    expect(confirm).toHaveBeenCalledWith("¿Vaciar todo el historial? Esta acción no se puede deshacer.");
    expect(shell.callsOf("history_clear")).toHaveLength(0);
    expect(cards()).toHaveLength(2);
    vi.unstubAllGlobals();
  });

  test("confirming empties the list", async () => {
    withHistory([entry(1), entry(2)]);
    vi.stubGlobal("confirm", () => true);
    renderIn("es", <HistoryPage />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Vaciar todo" }));
    expect(await screen.findByText("Todavía no hay dictados guardados.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Vaciar todo" })).toBeNull();
    vi.unstubAllGlobals();
  });
});

test("deleting the only entry hides \"Vaciar todo\"", async () => {
  const { shell } = withHistory([entry(7)]);
  renderIn("es", <HistoryPage />);
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Borrar" }));
  expect(await screen.findByText("Todavía no hay dictados guardados.")).toBeTruthy();
  expect(shell.callsOf("history_delete")).toEqual([{ id: 7 }]);
  expect(screen.queryByRole("button", { name: "Vaciar todo" })).toBeNull();
});

// Each card's buttons by their labels: the one that reads "Delete" must delete, the one that reads
// "Copy" must copy, in both languages.
describe.each([
  ["es", "Copiar", "Borrar"],
  ["en", "Copy", "Delete"],
] as const)("in %s, a card's buttons", (lang, copyLabel, deleteLabel) => {
  test(`"${deleteLabel}" deletes that entry and copies nothing; "${copyLabel}" copies and deletes nothing`, async () => {
    const store = withHistory([entry(2, "segundo"), entry(1, "primero")]);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    try {
      renderIn(lang, <HistoryPage />);
      await settle();
      const older = cards()[1];
      expect(within(older).getAllByRole("button").map((b) => b.textContent)).toEqual([copyLabel, deleteLabel]);

      fireEvent.click(within(older).getByRole("button", { name: deleteLabel }));
      await settle();
      expect(store.shell.callsOf("history_delete")).toEqual([{ id: 1 }]);
      expect(store.rows.map((r) => r.id)).toEqual([2]);
      expect(writeText).not.toHaveBeenCalled();
      expect(cards()).toHaveLength(1);

      fireEvent.click(within(cards()[0]).getByRole("button", { name: copyLabel }));
      await settle();
      expect(writeText).toHaveBeenCalledWith("segundo");
      expect(store.shell.callsOf("history_delete")).toHaveLength(1);
      expect(store.rows.map((r) => r.id)).toEqual([2]);
    } finally {
      delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });
});

test("a failed delete neither reports nor reloads", async () => {
  const { shell } = withHistory([entry(7)], { history_delete: () => { throw "error de historial: no se pudo borrar: x"; } });
  renderIn("es", <HistoryPage />);
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Borrar" }));
  await settle();
  expect(shell.callsOf("history_list")).toHaveLength(1);
  expect(cards()).toHaveLength(1);
});

test("copy writes the entry's text to the clipboard", async () => {
  withHistory([entry(1, "texto  con\nsaltos")]);
  const writeText = vi.fn(() => Promise.resolve());
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  renderIn("es", <HistoryPage />);
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Copiar" }));
  expect(writeText).toHaveBeenCalledWith("texto  con\nsaltos");
  delete (navigator as { clipboard?: unknown }).clipboard;
});

test("a failed load offers a retry that shows the list", async () => {
  let fail = true;
  appShell({
    history_list: () => {
      if (fail) throw "error de historial: lectura fallida: x";
      return [entry(1)];
    },
  });
  renderIn("es", <HistoryPage />);
  expect(await screen.findByText(/No se pudo cargar el historial\./)).toBeTruthy();
  fail = false;
  fireEvent.click(screen.getByRole("button", { name: "Reintentar" }));
  expect(await screen.findByText("dictado 1")).toBeTruthy();
  expect(screen.queryByText(/No se pudo cargar el historial\./)).toBeNull();
});

test("with history off, the notice and the stored entries both show", async () => {
  withHistory([entry(1)], { get_settings: { ...DEFAULT_SETTINGS, history_enabled: false } });
  renderIn("en", <HistoryPage />);
  await settle();
  expect(screen.getByText(/History is turned off\./)).toBeTruthy();
  expect(cards()).toHaveLength(1);
});
