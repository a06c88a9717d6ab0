// Entry of the round window's page. The application component mounts here.
import { createRoot } from "react-dom/client";

const root = document.getElementById("root");
if (root) createRoot(root).render(<canvas className="ulo" />);
