// Builds the test harness page into a folder, for a static server to serve.
import { build } from "vite";
import { fileURLToPath } from "node:url";

export async function buildHarness(outDir: string): Promise<void> {
  await build({
    configFile: false,
    root: fileURLToPath(new URL("../harness", import.meta.url)),
    base: "./",
    logLevel: "warn",
    build: { outDir, emptyOutDir: true, target: "es2022", minify: false },
  });
}
