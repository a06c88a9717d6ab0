// The small stand-in page: draws the ulo, shows its state and caption, and reports its circle.
const ulo = document.getElementById("ulo");
const line = document.getElementById("line");
const bridge = window.__ULO__;
function report() {
  const r = ulo.getBoundingClientRect();
  bridge.invoke("ulo_at", { x: r.left + r.width / 2, y: r.top + r.height / 2, r: r.width / 2 }).catch(() => {});
}
async function start() {
  if (!bridge) return;
  await bridge.listen("ulo:state", (e) => { ulo.className = "ulo " + (e.payload.state || ""); });
  await bridge.listen("ulo:line", (e) => { line.textContent = e.payload.text || ""; });
  await bridge.listen("ulo:size", (e) => { ulo.style.width = ulo.style.height = e.payload.size + "px"; report(); });
  requestAnimationFrame(() => {
    report();
    bridge.invoke("js_log", { level: "info", message: "ulo drawn" }).catch(() => {});
  });
  ulo.addEventListener("click", () => bridge.invoke("ulo_tap", {}).catch(() => {}));
  window.addEventListener("resize", report);
}
start();
