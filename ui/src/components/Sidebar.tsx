import { useI18n } from "../i18n/i18n";
import type { TextKey } from "../i18n/translations";
import { ClockIcon, GearIcon, MicIcon, type IconProps } from "./icons";
import { LanguagePicker } from "./LanguagePicker";

export type Route = "home" | "history" | "settings";

export const NAV_ITEMS: { id: Route; labelKey: TextKey; icon: (p: IconProps) => preact.JSX.Element }[] = [
  { id: "home", labelKey: "nav.home", icon: MicIcon },
  { id: "history", labelKey: "nav.history", icon: ClockIcon },
  { id: "settings", labelKey: "nav.settings", icon: GearIcon },
];

export function Sidebar({ route, onNavigate, version }: { route: Route; onNavigate: (r: Route) => void; version: string }) {
  const { t } = useI18n();
  return (
    <nav
      style={{
        width: 220, flexShrink: 0, display: "flex", flexDirection: "column", padding: "20px 12px",
        background: "var(--color-nav-bg)", color: "var(--color-nav-text)",
      }}
    >
      <div style={{ fontWeight: 700, fontSize: 18, padding: "0 12px 20px" }}>Sonvar Voice</div>
      {NAV_ITEMS.map(({ id, labelKey, icon: Glyph }) => (
        <button
          key={id}
          type="button"
          aria-current={id === route ? "page" : undefined}
          onClick={() => onNavigate(id)}
          style={{
            display: "flex", alignItems: "center", gap: 10, padding: "10px 12px", marginBottom: 4, borderRadius: 8,
            fontSize: 14, textAlign: "left", border: "none", cursor: "pointer", color: "inherit",
            background: id === route ? "var(--color-nav-active-bg)" : "none",
          }}
        >
          <Glyph size={16} />
          {t(labelKey)}
        </button>
      ))}
      <div style={{ flex: 1 }} />
      <LanguagePicker />
      <div style={{ fontSize: 11, color: "rgba(255,255,255,0.5)", padding: "8px 12px 0" }}>{version}</div>
    </nav>
  );
}
