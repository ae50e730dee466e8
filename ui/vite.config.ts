/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// Two pages: the main window (index.html, bundled) and the HUD (hud.html with the plain script
// public/hud.js, copied as it is). The shell serves the build from a table packed into the
// program, so asset paths are absolute and nothing is inlined.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { index: "index.html", hud: "hud.html" },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // A cap for a hung case, not a speed goal: with every CPU busy one case can take many seconds.
    testTimeout: 120_000,
  },
});
