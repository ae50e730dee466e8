import { useEffect, useState } from "preact/hooks";
import { formatHotkey, hotkeyFromKeyEvent, needModifierKey, SuperKeyTracker } from "../lib/platform";
import { useI18n } from "../i18n/i18n";
import type { TextKey } from "../i18n/translations";
import { primaryButton, secondaryButton } from "./buttons";
import { CheckCircleIcon } from "./icons";

export type HotkeyMode = "idle" | "capturando" | "guardando" | "ok" | "error";

const OK_SHOWN_MS = 1600;

function saveErrorKey(error: unknown): TextKey {
  const text = String(error);
  if (text.includes("atajo_ocupado")) return "hotkey.err.taken";
  if (text.includes("atajo_invalido")) return "hotkey.err.invalid";
  return "hotkey.err.generic";
}

interface Props {
  value: string;
  onSave: (hotkey: string) => Promise<unknown>;
  onRestoreDefault: () => Promise<unknown>;
}

export function HotkeyEditor({ value, onSave, onRestoreDefault }: Props) {
  const { t } = useI18n();
  const [mode, setMode] = useState<HotkeyMode>("idle");
  const [message, setMessage] = useState<TextKey | "">("");

  // While capturing, every key-down is ours: stopped on the window before any control sees it.
  useEffect(() => {
    if (mode !== "capturando") return;
    const superKey = new SuperKeyTracker();
    const onKeyUp = (e: KeyboardEvent) => superKey.note(e);
    const onBlur = () => superKey.reset();
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      superKey.note(e);
      if (e.code === "Escape" || e.key === "Escape") {
        setMode("idle");
        setMessage("");
        return;
      }
      const hotkey = hotkeyFromKeyEvent(e, undefined, superKey.held);
      if (!hotkey) {
        setMessage(needModifierKey());
        return;
      }
      setMode("guardando");
      setMessage("");
      onSave(hotkey).then(
        () => setMode("ok"),
        (error) => {
          setMode("error");
          setMessage(saveErrorKey(error));
        },
      );
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [mode]);

  useEffect(() => {
    if (mode !== "ok") return;
    const timer = setTimeout(() => setMode((m) => (m === "ok" ? "idle" : m)), OK_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [mode]);

  const startCapture = () => {
    setMode("capturando");
    setMessage("");
  };
  const cancelCapture = () => {
    setMode("idle");
    setMessage("");
  };
  const restore = () => {
    setMode("guardando");
    setMessage("");
    onRestoreDefault().then(
      () => setMode("ok"),
      () => {
        setMode("error");
        setMessage("hotkey.err.generic");
      },
    );
  };

  const capturing = mode === "capturando";
  const saving = mode === "guardando";
  const shown = formatHotkey(value, t) || "—";
  const box = {
    minWidth: 120, textAlign: "center" as const, padding: "8px 14px", borderRadius: 8,
  };
  return (
    <div>
      <div style={{ display: "flex", alignItems: "center", gap: 10, flexWrap: "wrap" }}>
        {capturing ? (
          <div style={{ ...box, fontSize: 13, fontWeight: 500, color: "var(--color-primary)",
            background: "var(--color-primary-light)", border: "1px solid var(--color-primary)" }}>
            {t("hotkey.capturing")}
          </div>
        ) : (
          <div style={{ ...box, fontSize: 15, fontWeight: 600, color: "var(--color-text-primary)",
            background: "var(--color-bg-app)", border: "1px solid var(--color-border)" }}>
            {shown}
          </div>
        )}
        {capturing ? (
          <button type="button" style={secondaryButton} onClick={cancelCapture}>
            {t("hotkey.cancel")}
          </button>
        ) : (
          <>
            <button type="button" style={primaryButton} disabled={saving} onClick={startCapture}>
              {t(saving ? "hotkey.saving" : "hotkey.change")}
            </button>
            <button type="button" style={secondaryButton} disabled={saving} onClick={restore}>
              {t("hotkey.restore")}
            </button>
          </>
        )}
        {mode === "ok" && (
          <span style={{ display: "inline-flex", alignItems: "center", gap: 5, color: "var(--color-primary)", fontSize: 13 }}>
            <CheckCircleIcon size={13} />
            {t("hotkey.saved")}
          </span>
        )}
      </div>
      {capturing && <div style={{ marginTop: 8, fontSize: 12, color: "var(--color-text-muted)" }}>{t("hotkey.escHint")}</div>}
      {message && <div role="alert" style={{ marginTop: 8, fontSize: 12.5, color: "var(--color-error-dark)" }}>{t(message)}</div>}
    </div>
  );
}
