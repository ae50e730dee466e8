import { render, screen } from "@testing-library/preact";
import { expect, test } from "vitest";

test("the toolchain renders a component", () => {
  render(<p>hola</p>);
  expect(screen.getByText("hola")).toBeTruthy();
});
