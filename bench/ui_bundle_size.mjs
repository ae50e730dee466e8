#!/usr/bin/env node
// Size of the main page as the web view receives it (decoded: the packed Brotli is undone by the
// shell before serving), set against the reference build's script and stylesheet.
//   node bench/ui_bundle_size.mjs [ui/dist]      (after `npm run build` in ui/)
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const REFERENCE = { script: 193_910, stylesheet: 12_699 };
const GOAL = 0.35;

const dist = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "ui", "dist"));
const html = readFileSync(join(dist, "index.html"), "utf8");
const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]);
const sheets = [...html.matchAll(/<link\b[^>]*\brel="stylesheet"[^>]*\bhref="([^"]+)"/g)].map((m) => m[1]);
if (scripts.length !== 1 || sheets.length !== 1) {
  console.error(`expected one script and one stylesheet in ${dist}/index.html, found ${scripts.length} and ${sheets.length}`);
  process.exit(1);
}
const size = (path) => readFileSync(join(dist, path)).length;
const ours = { script: size(scripts[0]), stylesheet: size(sheets[0]) };
const total = ours.script + ours.stylesheet;
const referenceTotal = REFERENCE.script + REFERENCE.stylesheet;
const ratio = total / referenceTotal;
const row = (name, a, b) => `${name.padEnd(12)} ${String(a).padStart(9)} ${String(b).padStart(9)} ${(a / b).toFixed(3).padStart(7)}`;
console.log(`${"".padEnd(12)} ${"bytes".padStart(9)} ${"reference".padStart(9)} ${"ratio".padStart(7)}`);
console.log(row("script", ours.script, REFERENCE.script) + `  ${scripts[0]}`);
console.log(row("stylesheet", ours.stylesheet, REFERENCE.stylesheet) + `  ${sheets[0]}`);
console.log(row("together", total, referenceTotal) + `  goal <= ${GOAL}: ${ratio <= GOAL ? "met" : "NOT met"}`);
process.exit(ratio <= GOAL ? 0 : 2);
