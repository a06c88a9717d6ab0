// A window's calls, each run on the main thread while the native window lives.
#include <sodium.h>

#include "framework/application_impl.hpp"

namespace ulo::fw {

// Makes window nonces and forwards the window calls to the native window through `impl_->call` and
// `impl_->get`, which report failure as a `Result`. The nonce is 16 random bytes from libsodium
// written as two hex digits each, 32 characters in all. Several lambdas capture parameters by
// reference, so they rely on being run before the call returns.
std::string make_nonce() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  std::string s;
  for (unsigned char c : b) s += fmt::format("{:02x}", c);
  return s;
}

const std::string& Window::label() const { return impl_->label; }
// Read directly from the flag, without going through the main thread.
bool Window::is_closed() const { return impl_->closed.load(); }
ulo::Result<void> Window::show() {
  return impl_->call([](auto& w) { w.show(); });
}
ulo::Result<void> Window::hide() {
  return impl_->call([](auto& w) { w.hide(); });
}
ulo::Result<void> Window::unminimize() {
  return impl_->call([](auto& w) { w.unminimize(); });
}
ulo::Result<void> Window::set_focus() {
  return impl_->call([](auto& w) { w.focus(); });
}
ulo::Result<void> Window::set_always_on_top(bool on) {
  return impl_->call([on](auto& w) { w.set_always_on_top(on); });
}
ulo::Result<void> Window::set_focusable(bool on) {
  return impl_->call([on](auto& w) { w.set_focusable(on); });
}
ulo::Result<void> Window::set_ignore_cursor_events(bool on) {
  // Builds a whole new shape, so it replaces one given through `set_input_shape`. Turning this off
  // again sets `everything` to true and does not bring the earlier shape back.
  return impl_->call([on](auto& w) {
    InputShape s;
    s.everything = !on;
    w.set_input_shape(s);
  });
}
ulo::Result<void> Window::set_input_shape(const InputShape& shape) {
  return impl_->call([&shape](auto& w) { w.set_input_shape(shape); });
}
ulo::Result<void> Window::set_figure(const std::optional<platform::PaintRect>& area) {
  return impl_->call([&area](auto& w) { w.set_figure(area); });
}
ulo::Result<bool> Window::set_box_shadows(std::vector<platform::BoxShadow> boxes) {
  return impl_->get<bool>([&boxes](auto& w) { return w.set_box_shadows(boxes); });
}
ulo::Result<void> Window::set_title(const std::string& t) {
  return impl_->call([&t](auto& w) { w.set_title(t); });
}
ulo::Result<void> Window::set_position(int x, int y) {
  return impl_->call([x, y](auto& w) { w.set_position(x, y); });
}
ulo::Result<void> Window::set_size(int width, int height) {
  // Refused before any work is handed over: 0 by 600 gives "invalid window size 0x600".
  if (width <= 0 || height <= 0) return ulo::Error(fmt::format("invalid window size {}x{}", width, height));
  return impl_->call([width, height](auto& w) { w.set_size(width, height); });
}
ulo::Result<std::pair<int, int>> Window::outer_position() {
  return impl_->get<std::pair<int, int>>([](auto& w) { return w.outer_position(); });
}
ulo::Result<std::uint64_t> Window::native_id() {
  return impl_->get<std::uint64_t>([](auto& w) { return w.native_id(); });
}
ulo::Result<Size> Window::inner_size() {
  return impl_->get<Size>([](auto& w) {
    auto [a, b] = w.inner_size();
    return Size{a, b};
  });
}
ulo::Result<double> Window::scale_factor() {
  return impl_->get<double>([](auto& w) { return w.scale_factor(); });
}
ulo::Result<std::optional<Monitor>> Window::current_monitor() {
  return impl_->get<std::optional<Monitor>>([](auto& w) { return w.current_monitor(); });
}
ulo::Result<std::string> Window::url() {
  return impl_->get<std::string>([](auto& w) { return w.url(); });
}
ulo::Result<void> Window::navigate(const std::string& url) {
  return impl_->call([&url](auto& w) { w.navigate(url); });
}
ulo::Result<void> Window::eval(const std::string& script) {
  return impl_->call([&script](auto& w) { w.eval(script); });
}
ulo::Result<void> Window::close() {
  return impl_->call([](auto& w) { w.close(); });
}
// Goes to the application's queue, so every window listening to the event gets it, not just this
// one. Once the application is gone the event is dropped.
void Window::emit(std::string_view event, std::string payload_json) {
  if (auto a = impl_->app.lock()) a->emit(event, std::move(payload_json));
}
// The paths are moved out inside the lambda, so it must run at most once. The drop is reported at
// 0, 0, and a failure is ignored.
void Window::simulate_file_drop(std::vector<std::string> paths) {
  (void)impl_->call([&paths](auto& w) { w.deliver_file_drop(std::move(paths), 0, 0); });
}

}  // namespace ulo::fw
