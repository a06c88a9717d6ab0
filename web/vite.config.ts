import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is served by the native host under its own scheme, so every asset path is relative.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    // Fonts stay separate files the host can serve; nothing is inlined as data: URLs.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    // The browser tests build and serve their own pages; give them room on a loaded machine.
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
