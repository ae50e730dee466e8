import { cleanup, configure } from "@testing-library/preact";
import { afterEach } from "vitest";

// The findBy and waitFor queries wait for what the page draws; on a machine with every CPU busy
// a redraw can take seconds, so their cap is generous (a page that never draws still fails).
configure({ asyncUtilTimeout: 30_000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__SONVAR_INTERNALS__;
});
