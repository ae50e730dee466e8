import { describe, expect, test, vi } from "vitest";
import { subscribe, uiBridge } from "./bridge";
import { api } from "./api";
import { FakeShell } from "../test/fakeShell";

function recordingInternals(invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const log: unknown[][] = [];
  window.__SONVAR_INTERNALS__ = {
    invoke: (cmd, args = {}) => {
      log.push(["invoke", cmd, args]);
      return invoke(cmd, args);
    },
    registerCallback: (fn) => {
      log.push(["register", typeof fn]);
      return 7;
    },
    unregisterCallback: (id) => {
      log.push(["unregister", id]);
    },
  };
  return log;
}

describe("invoke", () => {
  test.each([
    ["a plain text", "modelo desconocido: x"],
    ["an Error", new Error("modelo desconocido: x")],
    ["an object with a message", { message: "modelo desconocido: x" }],
  ])("a rejection as %s reaches the caller as the text itself", async (_, reason) => {
    recordingInternals(() => Promise.reject(reason));
    await expect(uiBridge.invoke("set_settings", {})).rejects.toBe("modelo desconocido: x");
  });

  test("commands without arguments send an empty object", async () => {
    const log = recordingInternals(async () => "ver. 1");
    await expect(api.buildVersion()).resolves.toBe("ver. 1");
    expect(log).toEqual([["invoke", "build_version", {}]]);
  });

  test("api forwards the argument keys the commands read", async () => {
    const shell = new FakeShell({
      history_list: [], model_downloaded: true, start_mic_test: null, set_api_key: null, history_delete: null,
    });
    await api.historyList();
    await api.historyList(5);
    await api.modelDownloaded("small-q8_0");
    await api.startMicTest(null);
    await api.setApiKey("groq", "k");
    await api.historyDelete(12);
    expect(shell.calls).toEqual([
      { cmd: "history_list", args: { limit: 100 } },
      { cmd: "history_list", args: { limit: 5 } },
      { cmd: "model_downloaded", args: { modelId: "small-q8_0" } },
      { cmd: "start_mic_test", args: { device: null } },
      { cmd: "set_api_key", args: { provider: "groq", key: "k" } },
      { cmd: "history_delete", args: { id: 12 } },
    ]);
  });
});

describe("listen", () => {
  test("subscribes and unsubscribes through the shell's event commands", async () => {
    const log = recordingInternals(async (cmd) => (cmd === "plugin:event|listen" ? 31 : null));
    const unlisten = await uiBridge.listen("phase", () => {});
    await unlisten();
    expect(log).toEqual([
      ["register", "function"],
      ["invoke", "plugin:event|listen", { event: "phase", handler: 7 }],
      ["unregister", 7],
      ["invoke", "plugin:event|unlisten", { event: "phase", eventId: 31 }],
    ]);
  });

  test("a refused subscription drops its handler", async () => {
    const log = recordingInternals(() => Promise.reject("not allowed"));
    await expect(uiBridge.listen("phase", () => {})).rejects.toBe("not allowed");
    expect(log.at(-1)).toEqual(["unregister", 7]);
  });

  test("the handler receives the event object with its payload", async () => {
    const shell = new FakeShell();
    const handler = vi.fn();
    await uiBridge.listen("phase", handler);
    shell.emit("phase", "recording");
    expect(handler).toHaveBeenCalledWith(expect.objectContaining({ event: "phase", payload: "recording" }));
  });

  test("undoing a subscription before it is in place still removes it", async () => {
    const shell = new FakeShell();
    const handler = vi.fn();
    const undo = subscribe("phase", handler);
    undo();
    await vi.waitFor(() => expect(shell.callsOf("plugin:event|unlisten")).toHaveLength(1));
    expect(shell.subscribed()).toEqual([]);
    shell.emit("phase", "idle");
    expect(handler).not.toHaveBeenCalled();
  });
});
