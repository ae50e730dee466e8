import type { ComponentChildren } from "preact";
import { act, render } from "@testing-library/preact";
import { vi } from "vitest";
import { I18nProvider } from "../i18n/i18n";
import type { Lang } from "../i18n/translations";

export function renderIn(lang: Lang, ui: ComponentChildren) {
  window.localStorage.setItem("sv_lang", lang);
  return render(<I18nProvider>{ui}</I18nProvider>);
}

// Lets pending command answers, event deliveries and the redraws they cause all happen.
export async function settle() {
  await act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(1);
    else await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

export const USER_AGENTS = {
  mac: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)",
  windows: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
  linux: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
} as const;

// Loads a module afresh as the web view of the given host would: the host is decided once, when
// the script loads.
export async function importOnHost<T>(host: keyof typeof USER_AGENTS, load: () => Promise<T>): Promise<T> {
  vi.resetModules();
  Object.defineProperty(window.navigator, "userAgent", { value: USER_AGENTS[host], configurable: true });
  try {
    return await load();
  } finally {
    delete (window.navigator as { userAgent?: string }).userAgent;
  }
}

// Moves fake time on, letting what the timers start settle inside it.
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
