// Every select and check box of the settings page saves: a change reaches set_settings as the whole
// record with that one member changed, and the page opened again shows what was saved.
import { fireEvent, screen } from "@testing-library/preact";
import { expect, test } from "vitest";
import { SettingsPage } from "./SettingsPage";
import { appShell, DEFAULT_SETTINGS } from "../test/fakeShell";
import { renderIn, settle } from "../test/render";

type Settings = typeof DEFAULT_SETTINGS;

// Cloud engine and enhancement on, so that both provider selects are on the page.
const START: Settings = { ...DEFAULT_SETTINGS, stt_mode: "cloud", enhance_enabled: true };

// The settings store behind the fake shell: set_settings replaces what get_settings answers.
function open(stored: Settings) {
  const store = { settings: { ...stored } };
  const shell = appShell({
    get_settings: () => ({ ...store.settings }),
    set_settings: ({ settings }: Record<string, unknown>) => {
      store.settings = settings as Settings;
    },
  });
  const view = renderIn("es", <SettingsPage />);
  return { shell, store, view };
}

const controls = () => [...screen.getAllByRole("combobox"), ...screen.getAllByRole("checkbox")] as HTMLInputElement[];

// Changes the control to another value; the value the record should then hold.
function change(control: HTMLInputElement | HTMLSelectElement): unknown {
  if (control instanceof HTMLSelectElement) {
    const other = [...control.options].find((o) => o.value !== control.value);
    if (!other) throw new Error(`${control.getAttribute("aria-label")} offers one choice only`);
    fireEvent.change(control, { target: { value: other.value } });
    return other.value === "" ? null : other.value;
  }
  const checked = !control.checked;
  fireEvent.click(control);
  return checked;
}

const shown = (control: HTMLInputElement | HTMLSelectElement) =>
  control instanceof HTMLSelectElement ? control.value : control.checked;

// How a user finds the control again: its role and its label.
const roleAndName = (control: HTMLElement) =>
  control instanceof HTMLSelectElement
    ? (["combobox", control.getAttribute("aria-label") ?? ""] as const)
    : (["checkbox", control.closest("label")?.textContent ?? ""] as const);

test("each select and check box saves its own member, and the page opened again shows it", async () => {
  const first = open(START);
  await settle();
  const count = controls().length;
  first.view.unmount();

  const saved = new Map<string, unknown>();
  for (let i = 0; i < count; i++) {
    const { shell, store, view } = open(START);
    await screen.findAllByRole("checkbox");
    const control = controls()[i];
    const [role, name] = roleAndName(control);
    const expected = change(control);
    const after = shown(control);
    await settle();

    const sent = shell.callsOf("set_settings").map((c) => c.settings as Settings);
    expect(sent, name).toHaveLength(1);
    const changed = (Object.keys(START) as (keyof Settings)[]).filter((k) => sent[0][k] !== START[k]);
    expect(changed, name).toHaveLength(1);
    expect(sent[0][changed[0]], name).toEqual(expected);
    expect(store.settings, name).toEqual(sent[0]);
    saved.set(changed[0], expected);
    view.unmount();
    await settle();

    // Opened again, the page shows the saved value in the same control.
    const again = open(store.settings);
    await screen.findAllByRole("checkbox");
    expect(shown(screen.getByRole(role, { name }) as HTMLInputElement), name).toEqual(after);
    again.view.unmount();
    await settle();
  }
  // Every member but the shortcut (saved by its own command) has a control that saves it.
  expect([...saved.keys()].sort()).toEqual(Object.keys(DEFAULT_SETTINGS).filter((k) => k !== "hotkey").sort());
});
