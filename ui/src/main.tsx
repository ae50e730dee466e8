import { render } from "preact";

import "./styles.css";
import { I18nProvider } from "./i18n/i18n";
import { App } from "./App";

// The start-up timeline's first point of our own (see bench/main_page_first_draw_bench.cpp).
performance.mark("sonvar-script-start");

render(
  <I18nProvider>
    <App />
  </I18nProvider>,
  document.getElementById("root")!,
);
