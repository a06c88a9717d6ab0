// Entry of the round window's page: console forwarding first, then the application.
import { createRoot } from "react-dom/client";
import "./style.css";
import { UloApp, forwardConsole } from "./UloApp";

forwardConsole();
const root = document.getElementById("root");
if (root) createRoot(root).render(<UloApp />);
