import { render } from "preact";
import "./styles.css";

function Placeholder() {
  return <main>Sonvar Voice</main>;
}

render(<Placeholder />, document.getElementById("root")!);
