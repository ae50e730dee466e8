// The HUD page as it ships: the built page's markup with the plain script run against a stand-in
// for the event interface the shell injects.
import { beforeEach, describe, expect, test } from "vitest";
import hudPage from "../../hud.html?raw";
import hudScript from "../../public/hud.js?raw";

type Handler = (event: { event: string; id: number; payload: unknown }) => void;

interface Shell {
  handlers: Map<string, Handler>;
  order: string[];
  send(name: string, payload: unknown): void;
}

// The page parsed inert (a template loads nothing): head and body elements side by side.
function parsePage(): DocumentFragment {
  const template = document.createElement("template");
  template.innerHTML = hudPage;
  return template.content;
}

// The body's markup without its script, which each test runs itself.
function showBody() {
  document.body.replaceChildren(parsePage().querySelector(".hud")!.cloneNode(true));
}

function loadPage(withShell = true): Shell {
  showBody();
  const shell: Shell = {
    handlers: new Map(),
    order: [],
    send(name, payload) {
      const handler = this.handlers.get(name);
      if (handler) handler({ event: name, id: 1, payload });
    },
  };
  const w = window as unknown as { __SONVAR__?: unknown };
  w.__SONVAR__ = withShell
    ? {
        event: {
          listen(name: string, handler: Handler) {
            shell.order.push(name);
            shell.handlers.set(name, handler);
            return Promise.resolve(() => Promise.resolve());
          },
        },
      }
    : undefined;
  // The page's script is plain code run in the page's global scope, as WebKit runs it.
  new Function(hudScript)();
  return shell;
}

const dot = () => document.getElementById("dot")!;
const label = () => document.getElementById("label")!.textContent;
const look = () => ({
  label: label(),
  busy: dot().classList.contains("busy"),
  error: dot().classList.contains("error"),
});

describe("HUD page", () => {
  beforeEach(() => {
    document.body.innerHTML = "";
  });

  test("subscribes to phase_error, then phase, and starts listening and green", () => {
    const shell = loadPage();
    expect(shell.order).toEqual(["phase_error", "phase"]);
    expect(look()).toEqual({ label: "Escuchando…", busy: false, error: false });
  });

  test.each([
    ["recording", "Escuchando…", false, false],
    ["transcribing", "Transcribiendo…", true, false],
    ["enhancing", "Mejorando con IA…", true, false],
    ["inserting", "Insertando…", true, false],
    ["error", "Ocurrió un problema", false, true],
    ["downloading", "downloading", false, false],
    ["constructor", "constructor", false, false],
  ])("phase %s shows %s (busy %s, error %s)", (phase, text, busy, error) => {
    const shell = loadPage();
    shell.send("phase", "transcribing");
    shell.send("phase", phase);
    expect(look()).toEqual({ label: text, busy, error });
  });

  test("an error message shows with the error phase and stays for the next error", () => {
    const shell = loadPage();
    shell.send("phase", "recording");
    shell.send("phase_error", "No se pudo transcribir el dictado.");
    expect(label()).toBe("Escuchando…");
    shell.send("phase", "error");
    expect(look()).toEqual({ label: "No se pudo transcribir el dictado.", busy: false, error: true });

    shell.send("phase", "recording");
    expect(look()).toEqual({ label: "Escuchando…", busy: false, error: false });
    shell.send("phase", "error");
    expect(label()).toBe("No se pudo transcribir el dictado.");
  });

  test.each([[""], [null], [42], [{ message: "x" }]])("a phase_error payload of %j gives the generic text", (payload) => {
    const shell = loadPage();
    shell.send("phase_error", "Algo concreto");
    shell.send("phase_error", payload);
    shell.send("phase", "error");
    expect(label()).toBe("Ocurrió un problema");
  });

  test("idle changes nothing", () => {
    const shell = loadPage();
    shell.send("phase_error", "Sin micrófono");
    shell.send("phase", "error");
    const before = document.body.innerHTML;
    shell.send("phase", "idle");
    expect(document.body.innerHTML).toBe(before);
    shell.send("phase", "enhancing");
    expect(look()).toEqual({ label: "Mejorando con IA…", busy: true, error: false });
  });

  test("without the shell's event interface the pill keeps its first look", () => {
    loadPage(false);
    expect(look()).toEqual({ label: "Escuchando…", busy: false, error: false });
  });

  test("a refused subscription leaves the page as it is", async () => {
    showBody();
    (window as unknown as { __SONVAR__: unknown }).__SONVAR__ = {
      event: { listen: () => Promise.reject("not allowed") },
    };
    new Function(hudScript)();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(look()).toEqual({ label: "Escuchando…", busy: false, error: false });
  });

  // happy-dom lays nothing out: each look of the pill holds a number of lines of a number of
  // characters, as a stand-in for the web view's layout.
  const LOOKS: Record<string, { lines: number; perLine: number }> = {
    "hud": { lines: 2, perLine: 40 },
    "hud three-lines": { lines: 3, perLine: 44 },
    "hud three-lines small-type": { lines: 3, perLine: 48 },
  };
  function layOut() {
    const element = document.getElementById("label")!;
    const look = () => {
      const found = LOOKS[element.parentElement!.className];
      if (!found) throw new Error(`unknown look "${element.parentElement!.className}"`);
      return found;
    };
    Object.defineProperty(element, "clientHeight", { get: () => look().lines * 17 });
    Object.defineProperty(element, "scrollHeight", {
      get: () => Math.ceil((element.textContent ?? "").length / look().perLine) * 17,
    });
  }
  const pillLook = () => document.querySelector(".hud")!.className;

  test.each([
    ["a short message", 80, "hud"],
    ["a message of three roomy lines", 81, "hud three-lines"],
    ["a message of three roomy lines, full", 132, "hud three-lines"],
    ["a message that needs the small type", 133, "hud three-lines small-type"],
    ["a message the small type just holds", 144, "hud three-lines small-type"],
    ["a message nothing holds (clamped)", 400, "hud three-lines small-type"],
  ])("%s (%d characters) takes the look %s", (_, length, expected) => {
    const shell = loadPage();
    layOut();
    shell.send("phase_error", "x".repeat(length));
    shell.send("phase", "error");
    expect(pillLook()).toBe(expected);
    expect(label()).toHaveLength(length);
  });

  test("a phase after a long message goes back to the roomy look; idle keeps the look", () => {
    const shell = loadPage();
    layOut();
    shell.send("phase_error", "x".repeat(140));
    shell.send("phase", "error");
    expect(pillLook()).toBe("hud three-lines small-type");
    shell.send("phase", "idle");
    expect(pillLook()).toBe("hud three-lines small-type");
    shell.send("phase", "recording");
    expect(pillLook()).toBe("hud");
    shell.send("phase_error", "x".repeat(100));
    shell.send("phase", "error");
    expect(pillLook()).toBe("hud three-lines");
  });

  test("the page's structure and style block", () => {
    expect(hudPage).toMatch(/<html lang="es">/);
    expect(hudPage).toMatch(/<meta charset="UTF-8" \/>/);
    const page = parsePage();
    const pill = page.querySelector(".hud")!;
    expect([...pill.children].map((e) => `${e.id}.${e.className}`)).toEqual(["dot.dot", "label.label"]);
    const script = page.querySelector("script")!;
    expect(script.getAttribute("src")).toBe("hud.js");
    expect(script.hasAttribute("defer")).toBe(true);
    expect(script.getAttribute("type")).toBeNull();
    const styles = page.querySelectorAll("style");
    expect(styles.length).toBe(1);
    // The asset server swaps this placeholder for a fresh nonce per response.
    expect(styles[0].getAttribute("nonce")).toBe("__SONVAR_STYLE_NONCE__");
    expect(page.querySelectorAll("[style]").length).toBe(0);
  });
});
