import type { JSX } from "preact";

type Style = JSX.CSSProperties;

const base: Style = { cursor: "pointer", fontFamily: "inherit" };

export const primaryButton: Style = {
  ...base, padding: "8px 14px", borderRadius: 8, border: "none",
  background: "var(--color-primary)", color: "var(--color-text-on-accent)", fontSize: 13,
};

export const secondaryButton: Style = {
  ...base, padding: "8px 14px", borderRadius: 8, border: "1px solid var(--color-border)",
  background: "transparent", color: "var(--color-text-secondary)", fontSize: 13,
};

export const compactButton: Style = { ...secondaryButton, padding: "6px 12px", fontSize: 12 };

export const warningButton: Style = {
  ...base, padding: "7px 14px", borderRadius: 8, border: "1px solid var(--color-warning-border)",
  background: "var(--color-bg-surface)", color: "var(--color-warning-dark)", fontSize: 13, fontWeight: 600,
  whiteSpace: "nowrap",
};

export const largePrimaryButton: Style = {
  ...base, padding: "10px 22px", borderRadius: 10, border: "none",
  background: "var(--color-primary)", color: "var(--color-text-on-accent)", fontSize: 14, fontWeight: 600,
};

export const largeSecondaryButton: Style = {
  ...base, padding: "10px 22px", borderRadius: 10, border: "1px solid var(--color-border)",
  background: "transparent", color: "var(--color-text-secondary)", fontSize: 14,
};
