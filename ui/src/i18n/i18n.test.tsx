import { act, render, screen } from "@testing-library/preact";
import { render as draw } from "preact";
import { describe, expect, test, vi } from "vitest";
import { I18nProvider, initialLanguage, translate, useI18n } from "./i18n";
import { EN, ES, TRANSLATIONS } from "./translations";

describe("the two tables", () => {
  test("hold the same keys, the shared ones and the six Linux ones", () => {
    expect(Object.keys(EN).sort()).toEqual(Object.keys(ES).sort());
    expect(Object.keys(ES)).toHaveLength(117);
    for (const key of [
      "onb.mic.denied.linux", "settings.keys.store.linux", "hotkey.needMod.linux", "settings.hotkey.help.linux",
      "onb.mic.body.linux", "onb.mic.title.linux",
    ]) {
      expect(ES).toHaveProperty([key]);
    }
  });

  test("every placeholder of a Spanish text is in its English text", () => {
    for (const [key, text] of Object.entries(ES)) {
      const names = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort();
      expect(names(EN[key as keyof typeof ES]), key).toEqual(names(text));
    }
  });
});

describe("t", () => {
  test.each([
    ["en", "nav.home", undefined, "Home"],
    ["es", "nav.home", undefined, "Inicio"],
    ["en", "home.instructions.before", undefined, "Hold down "],
    ["es", "onb.hotkey.body.after", undefined, ES["onb.hotkey.body.after"]],
    ["en", "no.such.key", undefined, "no.such.key"],
    ["en", "constructor", undefined, "constructor"],
    ["es", "settings.model.downloading", { pct: 42 }, "Descargando modelo… 42% (se reanuda solo si se corta)"],
    ["en", "onb.model.retry", { error: "boom" }, "boom — try again."],
    ["en", "onb.model.retry", {}, "{error} — try again."],
    ["es", "settings.keys.help", { store: "{store}" }, ES["settings.keys.help"]],
  ] as const)("%s %s %j", (lang, key, values, text) => {
    expect(translate(lang, key, values as Record<string, string | number> | undefined)).toBe(text);
  });

  test("a key only Spanish holds falls back to Spanish", () => {
    (TRANSLATIONS.es as Record<string, string>)["only.es"] = "solo";
    try {
      expect(translate("en", "only.es")).toBe("solo");
    } finally {
      delete (TRANSLATIONS.es as Record<string, string>)["only.es"];
    }
  });

  test("every occurrence of a placeholder is filled", () => {
    (TRANSLATIONS.es as Record<string, string>)["twice"] = "{n} y {n}";
    try {
      expect(translate("es", "twice", { n: 3 })).toBe("3 y 3");
    } finally {
      delete (TRANSLATIONS.es as Record<string, string>)["twice"];
    }
  });
});

describe("initialLanguage", () => {
  test.each([
    ["fr", "en-GB", "en"],
    ["fr", "pt-BR", "es"],
    ["es", "en-US", "es"],
    ["en", "es-AR", "en"],
    [null, "EN-us", "en"],
    [null, "", "es"],
    [null, "de", "es"],
  ])("sv_lang %j with browser %j → %s", (stored, browser, lang) => {
    if (stored !== null) window.localStorage.setItem("sv_lang", stored);
    vi.spyOn(window.navigator, "language", "get").mockReturnValue(browser);
    expect(initialLanguage()).toBe(lang);
    vi.restoreAllMocks();
  });

  test("a storage that cannot be read counts as no choice", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(window.navigator, "language", "get").mockReturnValue("en-AU");
    expect(initialLanguage()).toBe("en");
    vi.restoreAllMocks();
  });
});

function Probe() {
  const { lang, setLang, t } = useI18n();
  return (
    <button type="button" onClick={() => setLang(lang === "es" ? "en" : "es")}>
      {t("nav.settings")}
    </button>
  );
}

describe("the language context", () => {
  test("switching stores sv_lang, redraws and sets the document language", async () => {
    window.localStorage.setItem("sv_lang", "es");
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(document.documentElement.getAttribute("lang")).toBe("es");
    await act(() => screen.getByText("Ajustes").click());
    expect(screen.getByText("Settings")).toBeTruthy();
    expect(window.localStorage.getItem("sv_lang")).toBe("en");
    expect(document.documentElement.getAttribute("lang")).toBe("en");
  });

  test("the document language changes with the texts it draws, not a frame later", () => {
    window.localStorage.setItem("sv_lang", "en");
    document.documentElement.setAttribute("lang", "es");
    const root = document.createElement("div");
    document.body.append(root);
    // Preact's own render, outside act(): nothing that waits for the next frame has run yet.
    draw(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
      root,
    );
    expect(root.textContent).toBe("Settings");
    expect(document.documentElement.getAttribute("lang")).toBe("en");
    draw(null, root);
    root.remove();
  });

  test("a storage that refuses writes still switches the language", async () => {
    window.localStorage.setItem("sv_lang", "es");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    await act(() => screen.getByText("Ajustes").click());
    expect(screen.getByText("Settings")).toBeTruthy();
    vi.restoreAllMocks();
  });

  test("useI18n outside a provider fails with its message", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useI18n debe usarse dentro de <I18nProvider>");
    vi.restoreAllMocks();
  });
});
