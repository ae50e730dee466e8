// No two different actions on one screen read the same: the user, and a screen reader, tell the
// buttons apart only by their labels. Walks every screen of the main page in both languages.
import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, test } from "vitest";
import { App } from "./App";
import { translate } from "./i18n/i18n";
import type { Lang, TextKey } from "./i18n/translations";
import { appShell } from "./test/fakeShell";
import { renderIn, settle } from "./test/render";

const label = (b: Element) => (b.getAttribute("aria-label") ?? b.textContent ?? "").trim();

// Labels read by two buttons of one screen. A history card's buttons act on that card, so they
// repeat from card to card: each card is checked together with the buttons outside the cards.
function sharedLabels(): string[] {
  const outside = [...document.querySelectorAll("button")].filter((b) => !b.closest("article"));
  const groups = [outside, ...[...document.querySelectorAll("article")].map((card) => [...outside, ...card.querySelectorAll("button")])];
  const shared = new Set<string>();
  for (const group of groups) {
    const seen = new Set<string>();
    for (const button of group) {
      const text = label(button);
      if (seen.has(text)) shared.add(text);
      seen.add(text);
    }
  }
  return [...shared];
}

const row = (id: number) => ({ id, text: `dictado ${id}`, engine: "whisper-local/small-q8_0", audio_secs: 1, created_at: id });

describe.each(["es", "en"] as Lang[])("in %s", (lang) => {
  const t = (key: TextKey) => translate(lang, key);
  const click = async (key: TextKey) => {
    fireEvent.click(await screen.findByRole("button", { name: t(key) }));
    await settle();
  };

  test("each step of the wizard", async () => {
    appShell({ model_ready: false });
    renderIn(lang, <App />);
    await screen.findByRole("button", { name: t("onb.skip") });
    const seen: string[] = [];
    for (;;) {
      await settle();
      seen.push(screen.getAllByRole("button").map(label).join(" | "));
      expect(sharedLabels(), seen.at(-1)).toEqual([]);
      if (!screen.queryByRole("button", { name: t("onb.continue") })) break;
      await click("onb.continue");
    }
    expect(screen.getByRole("button", { name: t("onb.start") })).toBeTruthy();
    expect(seen.length).toBeGreaterThanOrEqual(5);
  });

  test("home, history and settings, with every optional button shown", async () => {
    window.localStorage.setItem("sv_onboarded", "1");
    const shell = appShell({
      model_ready: false,
      history_list: [row(2), row(1)],
      has_api_key: ({ provider }: Record<string, unknown>) => provider === "groq",
    });
    renderIn(lang, <App />);
    await screen.findByRole("button", { name: t("home.goSettings") });
    expect(sharedLabels()).toEqual([]);

    await click("nav.history");
    await screen.findByRole("button", { name: t("history.clearAll") });
    expect(screen.getAllByRole("article")).toHaveLength(2);
    expect(sharedLabels()).toEqual([]);

    await click("nav.settings");
    await screen.findByRole("button", { name: t("hotkey.change") });
    act(() => shell.emit("model_download_error", ""));
    await screen.findByRole("button", { name: t("settings.retry") });
    expect(screen.getAllByRole("button", { name: new RegExp(`^${t("settings.keys.save")} `) })).toHaveLength(2);
    expect(sharedLabels()).toEqual([]);
  });

  test("the history that failed to load", async () => {
    window.localStorage.setItem("sv_onboarded", "1");
    appShell().fail("history_list", "error de historial: lectura fallida: x");
    renderIn(lang, <App />);
    await click("nav.history");
    await screen.findByRole("button", { name: t("settings.retry") });
    expect(sharedLabels()).toEqual([]);
  });
});
