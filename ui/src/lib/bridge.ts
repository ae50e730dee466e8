// The page's only way to the native side: the shell injects window.__SONVAR_INTERNALS__ before
// any page script runs; commands and event subscriptions go through it as plain JSON.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface SonvarEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface SonvarInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (event: SonvarEvent) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __SONVAR_INTERNALS__?: SonvarInternals;
  }
}

function internals(): SonvarInternals {
  const found = window.__SONVAR_INTERNALS__;
  if (!found) throw new Error("Sonvar Voice: el puente con la aplicación no está disponible");
  return found;
}

// Callers get the command's error text itself, whatever the web view wrapped it in.
function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) return String(reason.message);
  return String(reason);
}

export type Unlisten = () => Promise<void>;

export const uiBridge = {
  async invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    try {
      return (await internals().invoke(cmd, args)) as T;
    } catch (reason) {
      throw errorText(reason);
    }
  },

  async listen<T = unknown>(event: string, handler: (event: SonvarEvent<T>) => void): Promise<Unlisten> {
    const bridge = internals();
    const handlerId = bridge.registerCallback(handler as (event: SonvarEvent) => void);
    let eventId: number;
    try {
      eventId = await uiBridge.invoke<number>("plugin:event|listen", { event, handler: handlerId });
    } catch (error) {
      bridge.unregisterCallback(handlerId);
      throw error;
    }
    return async () => {
      bridge.unregisterCallback(handlerId);
      await uiBridge.invoke("plugin:event|unlisten", { event, eventId });
    };
  },
};

// Subscribes now and gives back the clean-up for an effect: it waits for the subscription to be
// in place and then undoes it, so a component unmounted before the answer leaves nothing behind.
export function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  const pending = uiBridge.listen<T>(event, (e) => handler(e.payload));
  pending.catch(() => {});
  return () => {
    pending.then((unlisten) => unlisten()).catch(() => {});
  };
}
