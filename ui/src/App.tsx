import { useLayoutEffect, useState } from "preact/hooks";
import { api } from "./lib/api";
import { subscribe } from "./lib/bridge";
import { Sidebar, type Route } from "./components/Sidebar";
import { OnboardingWizard } from "./pages/OnboardingWizard";
import { HomePage } from "./pages/HomePage";
import { HistoryPage } from "./pages/HistoryPage";
import { SettingsPage } from "./pages/SettingsPage";

const ROUTES: readonly string[] = ["home", "history", "settings"];
const ONBOARDED_KEY = "sv_onboarded";

function onboardedBefore(): boolean {
  try {
    return window.localStorage.getItem(ONBOARDED_KEY) === "1";
  } catch {
    return true;
  }
}

export function App() {
  const [route, setRoute] = useState<Route>("home");
  const [version, setVersion] = useState("");
  // null while model_ready has not answered: nothing is drawn until then.
  const [onboarded, setOnboarded] = useState<boolean | null>(null);

  // Asked as soon as the (empty) first drawing is in place, not after it is painted: nothing
  // shows until model_ready answers.
  useLayoutEffect(() => {
    api.buildVersion().then(setVersion, () => {});
    api.modelReady().then(
      (ready) => setOnboarded(ready || onboardedBefore()),
      () => setOnboarded(true),
    );
    return subscribe<unknown>("navigate", (payload) => {
      if (typeof payload === "string" && ROUTES.includes(payload)) setRoute(payload as Route);
    });
  }, []);

  // When the main layout is first in the document, and the frame that shows it.
  useLayoutEffect(() => {
    if (!onboarded) return;
    performance.mark("sonvar-main-layout");
    requestAnimationFrame(() => performance.mark("sonvar-main-layout-frame"));
  }, [onboarded]);

  if (onboarded === null) return null;

  if (!onboarded) {
    return (
      <OnboardingWizard
        onDone={() => {
          try {
            window.localStorage.setItem(ONBOARDED_KEY, "1");
          } catch {
            // Without storage the wizard may show again at the next start; nothing else is lost.
          }
          setOnboarded(true);
        }}
      />
    );
  }

  return (
    <div style={{ display: "flex", height: "100%", background: "var(--color-bg-app)" }}>
      <Sidebar route={route} onNavigate={setRoute} version={version} />
      <main style={{ flex: 1, minWidth: 0, overflowY: "auto", padding: "28px 32px" }}>
        {route === "home" && <HomePage onGoSettings={() => setRoute("settings")} />}
        {route === "history" && <HistoryPage />}
        {route === "settings" && <SettingsPage />}
      </main>
    </div>
  );
}
