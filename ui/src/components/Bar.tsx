import type { JSX } from "preact";

interface BarProps {
  role: "progressbar" | "meter";
  percent: number;
  height: number;
  fill?: string;
  label?: string;
}

// A filled track: the download progress and the microphone level. The fill glides to each new
// width, so a level arriving every 80 ms reads as movement rather than jumps.
export function Bar({ role, percent, height, fill = "var(--color-primary)", label }: BarProps) {
  const track: JSX.CSSProperties = { height, borderRadius: 4, background: "var(--color-border)", overflow: "hidden" };
  return (
    <div role={role} aria-label={label} aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100} style={track}>
      <div style={{ width: `${percent}%`, height: "100%", background: fill, transition: "width 0.3s" }} />
    </div>
  );
}
