import { createContext, type ComponentChildren } from "preact";
import { useCallback, useContext, useLayoutEffect, useMemo, useState } from "preact/hooks";
import { TRANSLATIONS, type Lang, type TextKey } from "./translations";

export type Values = Record<string, string | number>;
export type Translate = (key: TextKey, values?: Values) => string;

const STORAGE_KEY = "sv_lang";

function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

export function initialLanguage(): Lang {
  const stored = storedLanguage();
  if (stored === "es" || stored === "en") return stored;
  const preferred = (navigator.language || "es").toLowerCase();
  return preferred.startsWith("en") ? "en" : "es";
}

export function translate(lang: Lang, key: string, values?: Values): string {
  const own = (table: Partial<Record<string, string>>) => (Object.hasOwn(table, key) ? table[key] : undefined);
  let text = own(TRANSLATIONS[lang]) ?? own(TRANSLATIONS.es) ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

export interface I18nValue {
  lang: Lang;
  setLang: (lang: Lang) => void;
  t: Translate;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ children }: { children: ComponentChildren }) {
  const [lang, setLangState] = useState<Lang>(initialLanguage);

  const setLang = useCallback((next: Lang) => {
    setLangState(next);
    try {
      window.localStorage.setItem(STORAGE_KEY, next);
    } catch {
      // The choice still holds until the page is reloaded.
    }
  }, []);

  // With the drawing, not a frame after it: the document never names one language while its
  // texts are in the other.
  useLayoutEffect(() => {
    try {
      document.documentElement.setAttribute("lang", lang);
    } catch {
      // Nothing depends on the attribute but assistive technology.
    }
  }, [lang]);

  const value = useMemo<I18nValue>(
    () => ({ lang, setLang, t: (key, values) => translate(lang, key, values) }),
    [lang, setLang],
  );
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n debe usarse dentro de <I18nProvider>");
  return value;
}
