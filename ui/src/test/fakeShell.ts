// A stand-in for the native shell: it speaks the same page-side interface the real shell
// injects (window.__SONVAR_INTERNALS__), answers commands from a table and delivers events to
// whatever the page has subscribed, so the page's own bridge code runs unchanged.
import type { SonvarEvent } from "../lib/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeShell {
  calls: Call[] = [];
  private commands = new Map<string, Handler>();
  private callbacks = new Map<number, (e: SonvarEvent) => void>();
  private subscriptions = new Map<number, { event: string; handler: number }>();
  private nextId = 1;

  constructor(commands: Record<string, Handler | unknown> = {}) {
    for (const [cmd, answer] of Object.entries(commands)) this.on(cmd, answer);
    window.__SONVAR_INTERNALS__ = {
      invoke: (cmd, args = {}) => this.invoke(cmd, args),
      registerCallback: (fn) => {
        const id = this.nextId++;
        this.callbacks.set(id, fn);
        return id;
      },
      unregisterCallback: (id) => {
        this.callbacks.delete(id);
      },
    };
  }

  // A handler function computes the answer (throw a string to reject); any other value is the answer.
  on(cmd: string, answer: Handler | unknown): this {
    this.commands.set(cmd, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  // The command rejects with this text.
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  private async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    await Promise.resolve();
    if (cmd === "plugin:event|listen") {
      const id = this.nextId++;
      this.subscriptions.set(id, { event: String(args.event), handler: Number(args.handler) });
      return id;
    }
    if (cmd === "plugin:event|unlisten") {
      this.subscriptions.delete(Number(args.eventId));
      return null;
    }
    const handler = this.commands.get(cmd);
    if (!handler) throw `command ${cmd} not found`;
    const answer = await handler(args);
    return answer === undefined ? null : answer;
  }

  emit(event: string, payload: unknown) {
    for (const [id, sub] of this.subscriptions) {
      if (sub.event !== event) continue;
      const fn = this.callbacks.get(sub.handler);
      if (fn) fn({ event, id, payload: JSON.parse(JSON.stringify(payload ?? null)) });
    }
  }

  // Events the page is subscribed to, counting each subscription.
  subscribed(): string[] {
    return [...this.subscriptions.values()].filter((s) => this.callbacks.has(s.handler)).map((s) => s.event).sort();
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export const DEFAULT_SETTINGS = {
  model_id: "large-v3-turbo-q5_0",
  language: "es",
  insert_mode: "Paste",
  history_enabled: true,
  stt_mode: "local",
  cloud_stt_provider: "openai",
  enhance_enabled: false,
  enhance_provider: "openai",
  launch_at_login: false,
  mic_device: null,
  hotkey: "Alt+Space",
};

export const MODELS = [
  { id: "large-v3-turbo-q5_0", display_name: "Whisper Large v3 Turbo (Q5)", file_name: "ggml-large-v3-turbo-q5_0.bin", size_mb: 574, min_ram_gb: 4, sha256: "x" },
  { id: "large-v3-turbo-q8_0", display_name: "Whisper Large v3 Turbo (Q8)", file_name: "ggml-large-v3-turbo-q8_0.bin", size_mb: 874, min_ram_gb: 6, sha256: "y" },
  { id: "small-q8_0", display_name: "Whisper Small (Q8)", file_name: "ggml-small-q8_0.bin", size_mb: 264, min_ram_gb: 2, sha256: "z" },
];

// Every command the main page calls, answered as a fresh install with the model on disk would.
export function appShell(overrides: Record<string, unknown> = {}): FakeShell {
  return new FakeShell({
    build_version: "ver. 2007262325",
    get_settings: { ...DEFAULT_SETTINGS },
    set_settings: null,
    set_hotkey: null,
    list_models: MODELS,
    model_ready: true,
    model_downloaded: true,
    download_model: null,
    list_microphones: ["Virtual Microphone", "Virtual Headset"],
    start_mic_test: null,
    stop_mic_test: null,
    request_mic_permission: true,
    accessibility_granted: false,
    open_accessibility_settings: null,
    has_api_key: false,
    set_api_key: null,
    delete_api_key: null,
    history_list: [],
    history_delete: null,
    history_clear: null,
    ...overrides,
  });
}
