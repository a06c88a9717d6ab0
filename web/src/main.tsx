// Entry of the round window's page: console forwarding first, then the application, mounted at
// once: rendered, committed and its effects run (the renderer made, its first frame armed) while
// this script runs, not in tasks after the page's load.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "./style.css";
import { UloApp } from "./UloApp";
import { forwardConsole } from "./pageLog";

forwardConsole();
const root = document.getElementById("root");
if (root) {
  const app = createRoot(root);
  flushSync(() => app.render(<UloApp />));
}
