import { useEffect, useRef, useState } from "preact/hooks";
import { useI18n } from "../i18n/i18n";
import type { Lang } from "../i18n/translations";
import { FlagEn, FlagEs } from "./icons";

const LANGUAGES: { code: Lang; Flag: typeof FlagEs }[] = [
  { code: "es", Flag: FlagEs },
  { code: "en", Flag: FlagEn },
];

export function LanguagePicker() {
  const { lang, setLang, t } = useI18n();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const choose = (code: Lang) => {
    setLang(code);
    setOpen(false);
  };

  const current = LANGUAGES.find((l) => l.code === lang) ?? LANGUAGES[0];
  return (
    <div ref={root} style={{ position: "relative", padding: "0 12px" }}>
      {open && (
        <div
          role="listbox"
          aria-label={t("lang.label")}
          style={{
            position: "absolute", bottom: "calc(100% + 6px)", left: 12, right: 12, padding: 6,
            background: "var(--color-bg-surface)", border: "1px solid var(--color-border)", borderRadius: 10,
            boxShadow: "0 8px 24px rgba(0,0,0,0.25)", zIndex: 10,
          }}
        >
          {LANGUAGES.map(({ code, Flag }) => {
            const selected = code === lang;
            return (
              <div
                key={code}
                role="option"
                aria-selected={selected}
                tabIndex={0}
                onClick={() => choose(code)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    choose(code);
                  }
                }}
                style={{
                  display: "flex", alignItems: "center", gap: 8, padding: "8px 10px", borderRadius: 7, fontSize: 13,
                  color: "var(--color-text-primary)", cursor: "pointer",
                  background: selected ? "var(--color-primary-light)" : "none", fontWeight: selected ? 600 : 400,
                }}
              >
                <Flag size={20} />
                <span style={{ flex: 1 }}>{t(`lang.${code}`)}</span>
                {selected && <span style={{ color: "var(--color-primary)" }}>✓</span>}
              </div>
            );
          })}
        </div>
      )}
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={t("lang.label")}
        onClick={() => setOpen((o) => !o)}
        style={{
          width: "100%", display: "flex", alignItems: "center", gap: 8, padding: "8px 10px", borderRadius: 8,
          border: "none", fontSize: 13, color: "var(--color-nav-text)", cursor: "pointer", textAlign: "left",
          background: open ? "rgba(255,255,255,0.10)" : "none",
        }}
      >
        <current.Flag size={20} />
        <span style={{ flex: 1 }}>{t(`lang.${current.code}`)}</span>
        <span style={{ opacity: 0.6, fontSize: 10, transform: open ? "rotate(180deg)" : "none" }}>▾</span>
      </button>
    </div>
  );
}
