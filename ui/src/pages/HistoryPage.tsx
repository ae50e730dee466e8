import { useEffect, useState } from "preact/hooks";
import { api, type HistoryEntry } from "../lib/api";
import { useI18n } from "../i18n/i18n";
import type { Lang } from "../i18n/translations";
import { compactButton } from "../components/buttons";

export function formatCreatedAt(createdAt: number, lang: Lang): string {
  return new Date(createdAt).toLocaleString(lang === "en" ? "en-US" : "es");
}

// One decimal digit, always a point: 12.96 gives "13.0".
export function formatAudioSecs(secs: number): string {
  return (Number.isFinite(secs) ? secs : 0).toFixed(1);
}

export function HistoryPage() {
  const { t, lang } = useI18n();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [historyOn, setHistoryOn] = useState(true);
  const [loadFailed, setLoadFailed] = useState(false);

  const loadHistory = () =>
    api.historyList(100).then(
      (rows) => {
        setEntries(rows);
        setLoadFailed(false);
      },
      () => setLoadFailed(true),
    );

  useEffect(() => {
    loadHistory();
    api.getSettings().then((s) => setHistoryOn(s.history_enabled), () => {});
  }, []);

  const copy = (text: string) => {
    try {
      navigator.clipboard.writeText(text).catch(() => {});
    } catch {
      // No clipboard interface: nothing to tell the user.
    }
  };

  const remove = (id: number) => api.historyDelete(id).then(loadHistory, () => {});

  const clearAll = () => {
    if (!window.confirm(t("history.clearConfirm"))) return;
    api.historyClear().then(loadHistory, () => {});
  };

  let body;
  if (loadFailed) {
    body = (
      <p style={{ color: "var(--color-error-dark)" }}>
        {t("history.loadError")}{" "}
        <button type="button" style={compactButton} onClick={loadHistory}>
          {t("settings.retry")}
        </button>
      </p>
    );
  } else if (entries.length === 0) {
    body = <p style={{ color: "var(--color-text-secondary)" }}>{t("history.empty")}</p>;
  } else {
    body = entries.map((entry) => (
      <article
        key={entry.id}
        style={{
          background: "var(--color-bg-surface)", border: "1px solid var(--color-border)", borderRadius: 10,
          padding: "12px 16px", marginBottom: 10,
        }}
      >
        <div style={{ fontSize: 14, color: "var(--color-text-primary)", marginBottom: 8, whiteSpace: "pre-wrap", overflowWrap: "anywhere" }}>
          {entry.text}
        </div>
        <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
          <span style={{ fontSize: 11, color: "var(--color-text-muted)" }}>
            {`${formatCreatedAt(entry.created_at, lang)} · ${formatAudioSecs(entry.audio_secs)}s`}
          </span>
          <span style={{ flex: 1 }} />
          <button type="button" style={compactButton} onClick={() => copy(entry.text)}>
            {t("history.copy")}
          </button>
          <button type="button" style={compactButton} onClick={() => remove(entry.id)}>
            {t("history.delete")}
          </button>
        </div>
      </article>
    ));
  }

  return (
    <div style={{ maxWidth: 720 }}>
      <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", marginBottom: 16 }}>
        <h1>{t("history.title")}</h1>
        {entries.length > 0 && (
          <button type="button" style={compactButton} onClick={clearAll}>
            {t("history.clearAll")}
          </button>
        )}
      </div>
      {!historyOn && (
        <div
          style={{
            padding: "12px 16px", borderRadius: 10, background: "var(--color-warning-bg)", fontSize: 13,
            color: "var(--color-text-secondary)", marginBottom: 16,
          }}
        >
          {t("history.disabled")}
        </div>
      )}
      {body}
    </div>
  );
}
