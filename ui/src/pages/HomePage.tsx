import { useEffect, useState } from "preact/hooks";
import { api, type Phase } from "../lib/api";
import { subscribe } from "../lib/bridge";
import { formatHotkey, PLATFORM_DEFAULT_HOTKEY } from "../lib/platform";
import { useI18n } from "../i18n/i18n";
import { warningButton } from "../components/buttons";

const DOT_COLOURS: Partial<Record<string, string>> = {
  recording: "var(--color-primary)",
  error: "var(--color-error)",
};

export function HomePage({ onGoSettings }: { onGoSettings: () => void }) {
  const { t } = useI18n();
  const [hotkey, setHotkey] = useState(PLATFORM_DEFAULT_HOTKEY);
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState("");
  const [modelMissing, setModelMissing] = useState(false);

  useEffect(() => {
    const unsubscribes = [
      subscribe<Phase>("phase", (next) => {
        setPhase(next);
        if (next !== "error") setError("");
      }),
      subscribe<string | null>("phase_error", (message) => setError(typeof message === "string" ? message : "")),
      subscribe<string>("model_download_done", () => setModelMissing(false)),
    ];
    api.modelReady().then((ready) => setModelMissing(!ready), () => {});
    api.getSettings().then((s) => setHotkey(s.hotkey), () => {});
    return () => unsubscribes.forEach((undo) => undo());
  }, []);

  return (
    <div style={{ maxWidth: 620 }}>
      <h1 style={{ color: "var(--color-text-primary)", marginBottom: 6 }}>Sonvar Voice</h1>
      <p style={{ color: "var(--color-text-secondary)" }}>
        {t("home.instructions.before")}
        <strong>{formatHotkey(hotkey, t)}</strong>
        {t("home.instructions.after")}
      </p>
      {modelMissing && (
        <div
          style={{
            marginTop: 16, padding: "14px 18px", borderRadius: 12, background: "var(--color-warning-bg)",
            border: "1px solid var(--color-warning-border)", fontSize: 13, color: "var(--color-text-secondary)",
            display: "flex", alignItems: "center", gap: 12,
          }}
        >
          <span style={{ flex: 1 }}>{t("home.model.missing")}</span>
          <button type="button" style={warningButton} onClick={onGoSettings}>
            {t("home.goSettings")}
          </button>
        </div>
      )}
      <div
        style={{
          marginTop: 20, padding: "22px 24px", borderRadius: 14, background: "var(--color-bg-surface)",
          border: "1px solid var(--color-border)", display: "flex", alignItems: "center", gap: 14,
        }}
      >
        <span
          style={{
            width: 12, height: 12, borderRadius: "50%", flexShrink: 0,
            background: DOT_COLOURS[phase] ?? "var(--color-text-placeholder)",
          }}
        />
        <div>
          <div style={{ fontWeight: 500, color: "var(--color-text-primary)" }}>{t(`phase.${phase}`)}</div>
          {phase === "error" && error && (
            <div style={{ marginTop: 4, fontSize: 13, color: "var(--color-error-dark)" }}>{error}</div>
          )}
        </div>
      </div>
      <div
        style={{
          marginTop: 20, padding: "16px 20px", borderRadius: 12, background: "var(--color-primary-light)",
          fontSize: 13, color: "var(--color-text-secondary)",
        }}
      >
        {t("home.privacy.before")}
        <strong>{t("home.privacy.bold")}</strong>
        {t("home.privacy.after")}
      </div>
    </div>
  );
}
