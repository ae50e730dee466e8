import { render } from "preact";
import "./styles.css";
import { I18nProvider } from "./i18n/i18n";
import { App } from "./App";

render(
  <I18nProvider>
    <App />
  </I18nProvider>,
  document.getElementById("root")!,
);
