import type { ComponentChildren, JSX } from "preact";

export interface IconProps {
  size?: number;
  style?: JSX.CSSProperties;
  title?: string;
}

// Every glyph: a 16-unit drawing in the current text colour. With a title it is an image named
// by it; without one it is decoration, hidden from assistive technology.
export function Icon({ size = 16, style, title, children }: IconProps & { children: ComponentChildren }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="currentColor"
      style={{ flexShrink: 0, ...style }}
      focusable="false"
      {...(title ? { role: "img", "aria-label": title } : { "aria-hidden": "true" })}
    >
      {title ? <title>{title}</title> : null}
      {children}
    </svg>
  );
}

const stroke = { fill: "none", stroke: "currentColor", strokeWidth: 1.5, strokeLinecap: "round", strokeLinejoin: "round" } as const;

export const MicIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M8 1a2.5 2.5 0 0 0-2.5 2.5v4a2.5 2.5 0 0 0 5 0v-4A2.5 2.5 0 0 0 8 1z" />
    <path d="M3.5 7a.75.75 0 0 1 1.5 0 3 3 0 0 0 6 0 .75.75 0 0 1 1.5 0 4.5 4.5 0 0 1-3.75 4.44V13.5h2a.75.75 0 0 1 0 1.5h-5.5a.75.75 0 0 1 0-1.5h2v-2.06A4.5 4.5 0 0 1 3.5 7z" />
  </Icon>
);

export const ClockIcon = (p: IconProps) => (
  <Icon {...p}>
    <path {...stroke} d="M8 2.25A5.75 5.75 0 1 1 2.6 9.9" />
    <path {...stroke} d="M8 5v3.2l2.2 1.4" />
    <circle cx="2.6" cy="6.6" r="0.85" />
    <circle cx="3.9" cy="4.1" r="0.85" />
    <circle cx="5.9" cy="2.65" r="0.85" />
  </Icon>
);

export const GearIcon = (p: IconProps) => (
  <Icon {...p}>
    <path
      fill-rule="evenodd"
      d="M6.9.9h2.2l.35 1.9c.45.15.87.4 1.25.7l1.82-.66 1.1 1.9-1.47 1.26a4.6 4.6 0 0 1 0 1.44l1.47 1.26-1.1 1.9-1.82-.66c-.38.3-.8.55-1.25.7l-.35 1.9H6.9l-.35-1.9a4.6 4.6 0 0 1-1.25-.7l-1.82.66-1.1-1.9 1.47-1.26a4.6 4.6 0 0 1 0-1.44L2.38 4.74l1.1-1.9 1.82.66c.38-.3.8-.55 1.25-.7zM8 5.6a2.4 2.4 0 1 0 0 4.8 2.4 2.4 0 0 0 0-4.8z"
      transform="translate(0 .6)"
    />
  </Icon>
);

export const SparklesIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M6.5 2.5l1.1 3.4 3.4 1.1-3.4 1.1-1.1 3.4-1.1-3.4L2 7l3.4-1.1z" />
    <path d="M12.5 1l.5 1.5 1.5.5-1.5.5-.5 1.5-.5-1.5-1.5-.5 1.5-.5z" />
    <path d="M12 10.5l.6 1.9 1.9.6-1.9.6-.6 1.9-.6-1.9-1.9-.6 1.9-.6z" />
  </Icon>
);

export const KeyboardIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect {...stroke} x="1" y="3.75" width="14" height="8.5" rx="1.5" />
    <rect x="3" y="5.75" width="1.5" height="1.5" rx=".3" />
    <rect x="5.5" y="5.75" width="1.5" height="1.5" rx=".3" />
    <rect x="8" y="5.75" width="1.5" height="1.5" rx=".3" />
    <rect x="10.5" y="5.75" width="1.5" height="1.5" rx=".3" />
    <rect x="4.5" y="9" width="7" height="1.4" rx=".3" />
  </Icon>
);

export const DownloadIcon = (p: IconProps) => (
  <Icon {...p}>
    <path {...stroke} d="M8 1.75v8M4.75 6.75 8 10l3.25-3.25" />
    <path {...stroke} d="M1.75 10.5v2.25c0 .7.55 1.25 1.25 1.25h10c.7 0 1.25-.55 1.25-1.25V10.5" />
  </Icon>
);

export const OptionKeyIcon = (p: IconProps) => (
  <Icon {...p}>
    <path {...stroke} d="M1.5 4h3.5l5 8h4.5M9.75 4h4.75" />
  </Icon>
);

export const CheckCircleIcon = (p: IconProps) => (
  <Icon {...p}>
    <path
      fill-rule="evenodd"
      d="M8 .75a7.25 7.25 0 1 0 0 14.5A7.25 7.25 0 0 0 8 .75zm3.53 5.28a.75.75 0 0 0-1.06-1.06L7 8.44 5.53 6.97a.75.75 0 0 0-1.06 1.06l2 2a.75.75 0 0 0 1.06 0z"
    />
  </Icon>
);

interface FlagProps {
  size?: number;
}

function Flag({ size = 20, children }: FlagProps & { children: ComponentChildren }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      style={{ flexShrink: 0, clipPath: "circle(46%)" }}
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const FlagEs = (p: FlagProps) => (
  <Flag {...p}>
    <rect y="0" width="24" height="4" fill="#0033A0" />
    <rect y="4" width="24" height="4" fill="#FFFFFF" />
    <rect y="8" width="24" height="8" fill="#CE1126" />
    <rect y="16" width="24" height="4" fill="#FFFFFF" />
    <rect y="20" width="24" height="4" fill="#0033A0" />
  </Flag>
);

export const FlagEn = (p: FlagProps) => (
  <Flag {...p}>
    <rect width="24" height="24" fill="#012169" />
    <path d="M0 0 24 24M24 0 0 24" stroke="#FFFFFF" stroke-width="4" />
    <path d="M0 0 24 24M24 0 0 24" stroke="#C8102E" stroke-width="2" />
    <path d="M12 0v24M0 12h24" stroke="#FFFFFF" stroke-width="6" />
    <path d="M12 0v24M0 12h24" stroke="#C8102E" stroke-width="3.5" />
  </Flag>
);
