import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api, type CoreSettings, type DownloadProgress, type ModelInfo } from "../lib/api";
import { subscribe } from "../lib/bridge";
import { downloadPercent, hotkeyHelpKey, keyStoreKey, PLATFORM_DEFAULT_HOTKEY } from "../lib/platform";
import { useI18n } from "../i18n/i18n";
import { primaryButton, secondaryButton } from "../components/buttons";
import { CheckCircleIcon } from "../components/icons";
import { HotkeyEditor } from "../components/HotkeyEditor";
import { Bar } from "../components/Bar";

export const API_KEY_PROVIDERS = [
  { id: "openai", label: "OpenAI" },
  { id: "groq", label: "Groq" },
  { id: "anthropic", label: "Anthropic" },
] as const;

type DownloadState = "inactiva" | "descargando" | "error";

// The bar is full from a third of full scale up: speech rarely goes higher.
export function levelFill(level: number | null): number {
  const value = typeof level === "number" && Number.isFinite(level) ? level : 0;
  return Math.max(0, Math.min(100, Math.round(value * 3000) / 10));
}
const SOUND_THRESHOLD = 0.02;

// A stored device that is not plugged in now stays listed, so the select never claims another.
function micOptions(devices: string[], stored: string | null): [string, string][] {
  const names = stored && !devices.includes(stored) ? [...devices, stored] : devices;
  return names.map((name) => [name, name]);
}

const cardStyle: JSX.CSSProperties = {
  background: "var(--color-bg-surface)", border: "1px solid var(--color-border)", borderRadius: 12,
  padding: "18px 20px", marginBottom: 16,
};
const titleStyle: JSX.CSSProperties = {
  display: "block", fontSize: 13, fontWeight: 600, color: "var(--color-text-primary)", marginBottom: 8,
};
const selectStyle: JSX.CSSProperties = {
  width: "100%", padding: "9px 12px", borderRadius: 8, border: "1px solid var(--color-border)",
  background: "var(--color-bg-surface)", fontSize: 14, color: "var(--color-text-primary)",
};
const helpStyle: JSX.CSSProperties = {
  fontSize: 12, color: "var(--color-text-secondary)", lineHeight: 1.5, marginBottom: 8,
};

function Card({ title, children }: { title?: string; children: ComponentChildren }) {
  return (
    <section style={cardStyle}>
      {title && <label style={titleStyle}>{title}</label>}
      {children}
    </section>
  );
}

function Toggle({ checked, label, onChange }: { checked: boolean; label: string; onChange: (v: boolean) => void }) {
  return (
    <label style={{ ...titleStyle, display: "flex", alignItems: "center", gap: 10, marginBottom: 0, cursor: "pointer" }}>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      {label}
    </label>
  );
}

function Select({ value, label, onChange, options, style }: {
  value: string; label: string; onChange: (v: string) => void; options: [string, string][]; style?: JSX.CSSProperties;
}) {
  return (
    <select aria-label={label} style={{ ...selectStyle, ...style }} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
      {options.map(([v, text]) => (
        <option key={v} value={v}>{text}</option>
      ))}
    </select>
  );
}

export function SettingsPage() {
  const { t } = useI18n();
  const [settings, setSettings] = useState<CoreSettings | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [keyPresent, setKeyPresent] = useState<Record<string, boolean>>({});
  const [typedKeys, setTypedKeys] = useState<Record<string, string>>({});
  // Why a provider's last "Guardar" did not store its key, until the key is typed again.
  const [keyErrors, setKeyErrors] = useState<Record<string, string>>({});
  const [modelOnDisk, setModelOnDisk] = useState(true);
  const [download, setDownload] = useState<DownloadState>("inactiva");
  const [percent, setPercent] = useState(0);
  const [downloadError, setDownloadError] = useState("");
  const [microphones, setMicrophones] = useState<string[]>([]);
  const [level, setLevel] = useState<number | null>(0);

  // What the event handlers and chained changes read: the settings as last drawn or changed.
  const current = useRef<CoreSettings | null>(null);
  current.current = settings;
  const failedText = useRef("");
  failedText.current = t("settings.dl.failed");

  const show = (next: CoreSettings) => {
    current.current = next;
    setSettings(next);
  };

  useEffect(() => {
    let live = true;
    const unsubscribes = [
      subscribe<DownloadProgress>("model_download_progress", (p) => {
        if (!current.current || p.model_id !== current.current.model_id) return;
        setDownload("descargando");
        setPercent(downloadPercent(p.downloaded, p.total));
      }),
      subscribe<string>("model_download_done", (id) => {
        if (!current.current || id !== current.current.model_id) return;
        setDownload("inactiva");
        setModelOnDisk(true);
      }),
      subscribe<string>("model_download_error", (message) => {
        setDownload("error");
        setDownloadError(message || failedText.current);
      }),
    ];
    api.getSettings().then(
      (loaded) => {
        if (!live) return;
        show(loaded);
        api.modelDownloaded(loaded.model_id).then((onDisk) => live && setModelOnDisk(onDisk), () => {});
      },
      () => live && setLoadFailed(true),
    );
    api.listModels().then((list) => live && setModels(list), () => {});
    api.listMicrophones().then((list) => live && setMicrophones(list), () => {});
    for (const { id } of API_KEY_PROVIDERS) {
      api.hasApiKey(id).then((has) => live && setKeyPresent((m) => ({ ...m, [id]: has })), () => {});
    }
    return () => {
      live = false;
      unsubscribes.forEach((undo) => undo());
    };
  }, []);

  // The microphone test runs while the page is shown, on the chosen device.
  const loaded = settings !== null;
  const micDevice = settings?.mic_device ?? null;
  useEffect(() => {
    if (!loaded) return;
    const unsubscribe = subscribe<number | null>("mic_level", setLevel);
    api.startMicTest(micDevice).catch(() => {});
    return () => {
      unsubscribe();
      api.stopMicTest().catch(() => {});
      setLevel(0);
    };
  }, [loaded, micDevice]);

  const updateSettings = (change: Partial<CoreSettings>) => {
    const previous = current.current;
    if (!previous) return;
    const next = { ...previous, ...change };
    show(next);
    api.setSettings(next).catch(() => show(previous));
  };

  const saveHotkey = (hotkey: string) =>
    api.setHotkey(hotkey).then(() => {
      if (current.current) show({ ...current.current, hotkey });
    });

  const startDownload = (modelId: string) => {
    setDownloadError("");
    setDownload("descargando");
    setPercent(0);
    return api.downloadModel(modelId);
  };
  const failDownload = (error: unknown) => {
    setDownload("error");
    setDownloadError(String(error));
  };

  const chooseModel = (modelId: string) => {
    updateSettings({ model_id: modelId });
    api
      .modelDownloaded(modelId)
      .then((onDisk) => {
        setModelOnDisk(onDisk);
        if (!onDisk) return startDownload(modelId);
      })
      .catch(failDownload);
  };

  const retryDownload = () => {
    if (current.current) startDownload(current.current.model_id).catch(failDownload);
  };

  const saveApiKey = (provider: string) => {
    const key = (typedKeys[provider] ?? "").trim();
    if (!key) return;
    api.setApiKey(provider, key).then(() => {
      setKeyPresent((m) => ({ ...m, [provider]: true }));
      setTypedKeys((m) => ({ ...m, [provider]: "" }));
      setKeyErrors((m) => ({ ...m, [provider]: "" }));
    }, (error) => setKeyErrors((m) => ({ ...m, [provider]: String(error) })));
  };

  const removeApiKey = (provider: string) =>
    api.deleteApiKey(provider).then(() => setKeyPresent((m) => ({ ...m, [provider]: false })), () => {});

  const heading = <h1 style={{ marginBottom: 16 }}>{t("settings.title")}</h1>;
  if (!settings) {
    return (
      <div style={{ maxWidth: 640 }}>
        {heading}
        {loadFailed ? (
          <p style={{ color: "var(--color-error-dark)" }}>{t("settings.loadError")}</p>
        ) : (
          <p style={{ color: "var(--color-text-muted)" }}>{t("settings.loading")}</p>
        )}
      </div>
    );
  }

  const sound = (level ?? 0) > SOUND_THRESHOLD;
  const inlineButton = { ...secondaryButton, marginLeft: 6 };
  let downloadLine: ComponentChildren = null;
  if (download === "descargando") {
    downloadLine = (
      <div>
        <Bar role="progressbar" percent={percent} height={7} />
        <div style={{ fontSize: 12, color: "var(--color-text-muted)", marginTop: 5 }}>
          {t("settings.model.downloading", { pct: percent })}
        </div>
      </div>
    );
  } else if (download === "error") {
    downloadLine = (
      <div style={{ fontSize: 12.5, color: "var(--color-error-dark)" }}>
        {downloadError}{" "}
        <button type="button" style={inlineButton} onClick={retryDownload}>{t("settings.retry")}</button>
      </div>
    );
  } else if (!modelOnDisk) {
    downloadLine = (
      <div style={{ fontSize: 12.5, color: "var(--color-warning-dark)" }}>
        {t("settings.model.notOnDisk")}{" "}
        <button type="button" style={inlineButton} onClick={retryDownload}>{t("settings.download")}</button>
      </div>
    );
  }

  return (
    <div style={{ maxWidth: 640 }}>
      {heading}
      <Card title={t("settings.model.label")}>
        <Select
          label={t("settings.model.label")}
          value={settings.model_id}
          onChange={chooseModel}
          options={models.map((m) => [m.id, `${m.display_name} — ${m.size_mb} MB`])}
        />
        {downloadLine && <div style={{ marginTop: 10 }}>{downloadLine}</div>}
      </Card>

      <Card title={t("settings.mic.label")}>
        <p style={helpStyle}>{t("settings.mic.help")}</p>
        <Select
          label={t("settings.mic.label")}
          value={settings.mic_device ?? ""}
          onChange={(v) => updateSettings({ mic_device: v === "" ? null : v })}
          options={[["", t("settings.mic.systemDefault")], ...micOptions(microphones, settings.mic_device)]}
        />
        <div style={{ marginTop: 10 }}>
          <Bar role="meter" label={t("settings.mic.label")} percent={levelFill(level)} height={7}
            fill={sound ? "var(--color-primary)" : "var(--color-text-placeholder)"} />
          <div style={{ fontSize: 12, marginTop: 5, display: "flex", alignItems: "center", gap: 5,
            color: sound ? "var(--color-primary)" : "var(--color-text-muted)" }}>
            {sound && <CheckCircleIcon size={12} />}
            {t(sound ? "settings.mic.capturing" : "settings.mic.testHint")}
          </div>
        </div>
      </Card>

      <Card title={t("settings.hotkey.label")}>
        <p style={helpStyle}>{t(hotkeyHelpKey())}</p>
        <HotkeyEditor value={settings.hotkey} onSave={saveHotkey} onRestoreDefault={() => saveHotkey(PLATFORM_DEFAULT_HOTKEY)} />
      </Card>

      <Card title={t("settings.dictationLang.label")}>
        <Select
          label={t("settings.dictationLang.label")}
          value={settings.language}
          onChange={(language) => updateSettings({ language })}
          options={[["es", t("settings.dictationLang.es")], ["en", t("settings.dictationLang.en")], ["auto", t("settings.dictationLang.auto")]]}
        />
      </Card>

      <Card title={t("settings.insertMode.label")}>
        <Select
          label={t("settings.insertMode.label")}
          value={settings.insert_mode}
          onChange={(v) => updateSettings({ insert_mode: v as CoreSettings["insert_mode"] })}
          options={[["Paste", t("settings.insertMode.paste")], ["Type", t("settings.insertMode.type")]]}
        />
      </Card>

      <Card title={t("settings.stt.label")}>
        <Select
          label={t("settings.stt.label")}
          value={settings.stt_mode}
          onChange={(v) => updateSettings({ stt_mode: v as CoreSettings["stt_mode"] })}
          options={[["local", t("settings.stt.local")], ["cloud", t("settings.stt.cloud")]]}
        />
        {settings.stt_mode === "cloud" && (
          <Select
            label={t("settings.stt.cloud")}
            style={{ marginTop: 8 }}
            value={settings.cloud_stt_provider}
            onChange={(cloud_stt_provider) => updateSettings({ cloud_stt_provider })}
            options={[["openai", "OpenAI (Whisper)"], ["groq", "Groq (Whisper Turbo)"]]}
          />
        )}
      </Card>

      <Card>
        <Toggle checked={settings.history_enabled} label={t("settings.history.toggle")}
          onChange={(history_enabled) => updateSettings({ history_enabled })} />
      </Card>

      <Card>
        <Toggle checked={settings.launch_at_login} label={t("settings.launch.toggle")}
          onChange={(launch_at_login) => updateSettings({ launch_at_login })} />
      </Card>

      <Card>
        <Toggle checked={settings.enhance_enabled} label={t("settings.enhance.toggle")}
          onChange={(enhance_enabled) => updateSettings({ enhance_enabled })} />
        {settings.enhance_enabled && (
          <Select
            label={t("settings.enhance.toggle")}
            style={{ marginTop: 8 }}
            value={settings.enhance_provider}
            onChange={(enhance_provider) => updateSettings({ enhance_provider })}
            options={[["openai", "OpenAI"], ["groq", "Groq"], ["anthropic", "Anthropic"]]}
          />
        )}
      </Card>

      <Card title={t("settings.keys.label")}>
        <p style={helpStyle}>{t("settings.keys.help", { store: t(keyStoreKey()) })}</p>
        {API_KEY_PROVIDERS.map(({ id, label }) => (
          <div key={id} style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 8, marginTop: 10 }}>
            <span style={{ width: 90, fontSize: 13, flexShrink: 0 }}>{label}</span>
            {keyPresent[id] ? (
              <>
                <span style={{ flex: 1, display: "inline-flex", alignItems: "center", gap: 5, color: "var(--color-primary)", fontSize: 13 }}>
                  <CheckCircleIcon size={13} />
                  {t("settings.keys.configured")}
                </span>
                <button type="button" aria-label={`${t("settings.keys.remove")} ${label}`} style={secondaryButton} onClick={() => removeApiKey(id)}>
                  {t("settings.keys.remove")}
                </button>
              </>
            ) : (
              <>
                <input
                  type="password"
                  aria-label={label}
                  autoComplete="off"
                  placeholder={t("settings.keys.placeholder")}
                  value={typedKeys[id] ?? ""}
                  onInput={(e) => {
                    const value = e.currentTarget.value;
                    setTypedKeys((m) => ({ ...m, [id]: value }));
                    setKeyErrors((m) => ({ ...m, [id]: "" }));
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") saveApiKey(id);
                  }}
                  style={{ flex: 1, minWidth: 0, padding: "8px 12px", borderRadius: 8, border: "1px solid var(--color-border)",
                    background: "var(--color-bg-surface)", fontSize: 13 }}
                />
                <button type="button" aria-label={`${t("settings.keys.save")} ${label}`} style={primaryButton} onClick={() => saveApiKey(id)}>
                  {t("settings.keys.save")}
                </button>
                {keyErrors[id] && (
                  <div role="alert" style={{ flexBasis: "100%", paddingLeft: 98, fontSize: 12.5, color: "var(--color-error-dark)" }}>
                    {t("settings.keys.saveError", { error: keyErrors[id] })}
                  </div>
                )}
              </>
            )}
          </div>
        ))}
      </Card>
    </div>
  );
}
