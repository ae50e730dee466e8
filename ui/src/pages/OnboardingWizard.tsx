import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api, type DownloadProgress } from "../lib/api";
import { subscribe } from "../lib/bridge";
import {
  downloadPercent, formatHotkey, HOST, micBodyKey, micDeniedKey, micTitleKey, PLATFORM_DEFAULT_HOTKEY, type Host,
} from "../lib/platform";
import { useI18n } from "../i18n/i18n";
import type { TextKey } from "../i18n/translations";
import { largePrimaryButton, largeSecondaryButton } from "../components/buttons";
import { Bar } from "../components/Bar";
import {
  CheckCircleIcon, DownloadIcon, KeyboardIcon, MicIcon, OptionKeyIcon, SparklesIcon, type IconProps,
} from "../components/icons";

export type StepId = "welcome" | "mic" | "accessibility" | "model" | "hotkey" | "done";

interface Step {
  id: StepId;
  icon: (p: IconProps) => JSX.Element;
  title: TextKey;
}

// Only macOS has a permission to grant before keystrokes reach other applications.
export function wizardSteps(host: Host): Step[] {
  const steps: (Step | null)[] = [
    { id: "welcome", icon: SparklesIcon, title: "onb.welcome.title" },
    { id: "mic", icon: MicIcon, title: micTitleKey(host) },
    host === "mac" ? { id: "accessibility", icon: KeyboardIcon, title: "onb.ax.title" } : null,
    { id: "model", icon: DownloadIcon, title: "onb.model.title" },
    { id: "hotkey", icon: host === "mac" ? OptionKeyIcon : KeyboardIcon, title: "onb.hotkey.title" },
    { id: "done", icon: CheckCircleIcon, title: "onb.done.title" },
  ];
  return steps.filter((s): s is Step => s !== null);
}

const STEPS = wizardSteps(HOST);
const ACCESSIBILITY_POLL_MS = 1500;

type MicState = "pendiente" | "probando" | "ok" | "error";
type ModelState = "pendiente" | "descargando" | "listo" | "error";

const paragraph: JSX.CSSProperties = {
  fontSize: 15, color: "var(--color-text-secondary)", lineHeight: 1.6, maxWidth: 460, margin: "0 auto",
};
const actionRow: JSX.CSSProperties = {
  display: "flex", justifyContent: "center", alignItems: "center", gap: 12, marginTop: 14, flexWrap: "wrap",
  maxWidth: 520, marginLeft: "auto", marginRight: "auto",
};
const pill: JSX.CSSProperties = {
  display: "inline-flex", alignItems: "center", gap: 5, borderRadius: 20, padding: "5px 12px", fontSize: 13,
};
const successPill: JSX.CSSProperties = {
  ...pill, color: "var(--color-success-dark)", background: "var(--color-success-bg)",
  border: "1px solid var(--color-success-border)",
};
const waitingPill: JSX.CSSProperties = {
  ...pill, color: "var(--color-text-secondary)", background: "var(--color-bg-surface)",
  border: "1px solid var(--color-border)",
};
const errorBox: JSX.CSSProperties = {
  color: "var(--color-error-dark)", background: "var(--color-error-bg)", border: "1px solid var(--color-error-border)",
  borderRadius: 10, padding: "6px 12px", fontSize: 12.5, maxWidth: 420,
};

function SuccessPill({ children }: { children: ComponentChildren }) {
  return (
    <span style={successPill}>
      <CheckCircleIcon size={13} />
      {children}
    </span>
  );
}

function OnboardingStep({ step, children }: { step: Step; children: ComponentChildren }) {
  const { t } = useI18n();
  const Glyph = step.icon;
  return (
    <section>
      <div style={{ display: "flex", justifyContent: "center", marginBottom: 14, color: "var(--color-primary)" }}>
        <Glyph size={48} />
      </div>
      <h1 style={{ color: "var(--color-text-primary)", marginBottom: 10 }}>{t(step.title)}</h1>
      {children}
    </section>
  );
}

export function OnboardingWizard({ onDone }: { onDone: () => void }) {
  const { t } = useI18n();
  const [stepIndex, setStepIndex] = useState(0);
  const [hotkey, setHotkey] = useState(PLATFORM_DEFAULT_HOTKEY);
  const [mic, setMic] = useState<MicState>("pendiente");
  const [axGranted, setAxGranted] = useState(false);
  const [model, setModel] = useState<ModelState>("pendiente");
  const [percent, setPercent] = useState(0);
  const [downloadError, setDownloadError] = useState("");
  const [modelId, setModelId] = useState("");
  const [modelLabel, setModelLabel] = useState("");
  const modelIdRef = useRef("");
  const failedText = useRef("");
  failedText.current = t("settings.dl.failed");

  const step = STEPS[stepIndex];
  const isLast = stepIndex === STEPS.length - 1;

  useEffect(() => {
    const ours = (id: string) => !modelIdRef.current || modelIdRef.current === id;
    const unsubscribes = [
      subscribe<DownloadProgress>("model_download_progress", (p) => {
        if (!ours(p.model_id)) return;
        setModel("descargando");
        setPercent(downloadPercent(p.downloaded, p.total));
      }),
      subscribe<string>("model_download_done", (id) => {
        if (ours(id)) setModel("listo");
      }),
      subscribe<string>("model_download_error", (message) => {
        setModel("error");
        setDownloadError(message || failedText.current);
      }),
    ];
    let live = true;
    Promise.all([api.getSettings(), api.listModels()])
      .then(([settings, models]) => {
        if (!live) return;
        const id = settings.model_id;
        modelIdRef.current = id;
        setModelId(id);
        setHotkey(settings.hotkey);
        const info = models.find((m) => m.id === id);
        setModelLabel(info ? `${info.display_name} — ${info.size_mb} MB` : id);
        return api.modelDownloaded(id).then((onDisk) => {
          if (live && onDisk) setModel("listo");
        });
      })
      .catch(() => {});
    return () => {
      live = false;
      unsubscribes.forEach((undo) => undo());
    };
  }, []);

  const polling = step.id === "accessibility" && !axGranted;
  useEffect(() => {
    if (!polling) return;
    let active = true;
    const ask = () =>
      api.accessibilityGranted().then((granted) => {
        if (active) setAxGranted((was) => was || granted);
      }, () => {});
    ask();
    const timer = setInterval(ask, ACCESSIBILITY_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [polling]);

  const testMicrophone = () => {
    setMic("probando");
    api.requestMicPermission().then((ok) => setMic(ok ? "ok" : "error"), () => setMic("error"));
  };

  const startModelDownload = () => {
    setDownloadError("");
    setModel("descargando");
    setPercent(0);
    api.downloadModel(modelId).catch((error: string) => {
      setModel("error");
      setDownloadError(error);
    });
  };

  let body: ComponentChildren;
  switch (step.id) {
    case "welcome":
      body = <p style={paragraph}>{t("onb.welcome.body")}</p>;
      break;
    case "mic":
      body = (
        <>
          <p style={paragraph}>{t(micBodyKey())}</p>
          <div style={actionRow}>
            <button type="button" style={largePrimaryButton} disabled={mic === "probando"} onClick={testMicrophone}>
              {t(mic === "probando" ? "onb.mic.testing" : "onb.mic.test")}
            </button>
            {mic === "ok" && <SuccessPill>{t("onb.mic.ok")}</SuccessPill>}
            {mic === "error" && <div style={errorBox}>{t(micDeniedKey())}</div>}
          </div>
        </>
      );
      break;
    case "accessibility":
      body = (
        <>
          <p style={paragraph}>{t("onb.ax.body")}</p>
          <div style={actionRow}>
            <button type="button" style={largePrimaryButton} onClick={() => api.openAccessibilitySettings().catch(() => {})}>
              {t("onb.ax.open")}
            </button>
            {axGranted ? (
              <SuccessPill>{t("onb.ax.ok")}</SuccessPill>
            ) : (
              <span style={waitingPill}>{t("onb.ax.waiting")}</span>
            )}
          </div>
        </>
      );
      break;
    case "model":
      body = (
        <>
          <p style={paragraph}>{t("onb.model.body", { model: modelLabel || "≈570 MB" })}</p>
          <div style={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 10, marginTop: 14 }}>
            {model === "listo" && <SuccessPill>{t("onb.model.ok")}</SuccessPill>}
            {model === "descargando" && (
              <div style={{ width: 320 }}>
                <Bar role="progressbar" percent={percent} height={8} />
                <div style={{ fontSize: 12, color: "var(--color-text-muted)", marginTop: 6 }}>
                  {t("onb.model.downloading", { pct: percent })}
                </div>
              </div>
            )}
            {(model === "pendiente" || model === "error") && (
              <button type="button" style={largePrimaryButton} onClick={startModelDownload}>
                {t("onb.model.download")}
              </button>
            )}
            {model === "error" && <div style={errorBox}>{t("onb.model.retry", { error: downloadError })}</div>}
          </div>
        </>
      );
      break;
    case "hotkey":
      body = (
        <p style={paragraph}>
          {t("onb.hotkey.body.before")}
          <strong>{formatHotkey(hotkey, t)}</strong>
          {t("onb.hotkey.body.after")}
        </p>
      );
      break;
    case "done":
      body = (
        <>
          <p style={paragraph}>
            {t("onb.done.body.before")}
            {formatHotkey(hotkey, t)}
            {t("onb.done.body.after")}
          </p>
          {model !== "listo" && (
            <p style={{ ...paragraph, marginTop: 12, color: "var(--color-warning-dark)", fontSize: 13 }}>
              {t("onb.done.warning")}
            </p>
          )}
        </>
      );
      break;
  }

  return (
    <div
      style={{
        height: "100%", display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center",
        padding: 32, textAlign: "center", background: "var(--color-bg-app)", overflowY: "auto",
      }}
    >
      <OnboardingStep step={step}>{body}</OnboardingStep>
      <div style={{ display: "flex", gap: 6, margin: "24px 0" }} aria-hidden="true">
        {STEPS.map((s, i) => (
          <span key={s.id} style={{ width: 8, height: 8, borderRadius: "50%",
            background: i === stepIndex ? "var(--color-primary)" : "var(--color-border)" }} />
        ))}
      </div>
      <div style={{ display: "flex", gap: 10 }}>
        {stepIndex > 0 && (
          <button type="button" style={largeSecondaryButton} onClick={() => setStepIndex((i) => i - 1)}>
            {t("onb.back")}
          </button>
        )}
        <button type="button" style={largePrimaryButton} onClick={isLast ? onDone : () => setStepIndex((i) => i + 1)}>
          {t(isLast ? "onb.start" : "onb.continue")}
        </button>
      </div>
      {!isLast && (
        <button type="button" onClick={onDone}
          style={{ border: "none", background: "none", color: "var(--color-text-muted)", fontSize: 13, marginTop: 18, cursor: "pointer" }}>
          {t("onb.skip")}
        </button>
      )}
    </div>
  );
}
