/*
 * Connects the page's calls to the hotkey and settings functions. A body reads its arguments with
 * the list from the header, stops if they do not read, runs the function and turns the outcome
 * into JSON. Functions that can fail return an `Answer`, which `answer` turns into a rejection or
 * a value; the rest resolve directly.
 */
#include "lib/commands/shell_commands.hpp"

#include "lib/commands/commands_args.hpp"
#include "lib/commands/hotkey_commands.hpp"
#include "lib/commands/settings_commands.hpp"

namespace ulo_lib {

namespace fw = ulo::fw;
namespace hk = hotkeys;

nlohmann::ordered_json hotkey_rows_value(const std::vector<hk::HotkeyRow>& rows) { return hk::hotkey_rows_array(rows); }

namespace {
// The alternative is picked by type, so `T` must not be `std::string`: the variant would then hold
// the same type twice and `get_if` would not compile.
template <class T, class F>
void answer(fw::Invocation& inv, const Answer<T>& a, F&& to_json) {
  if (auto* err = std::get_if<std::string>(&a)) inv.reject_text(*err);
  else inv.resolve(to_json(std::get<T>(a)));
}
// For plain values such as a flag or a number, which convert to JSON without help.
auto as_is = [](const auto& v) { return nlohmann::ordered_json(v); };
}  // namespace

void hotkeys_get_cmd(const App& app, fw::Invocation& inv) { inv.resolve(hotkey_rows_value(hotkeys_get(*app))); }

void hotkeys_set_cmd(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kHotkeysSetArgs);
  if (!args) return;
  const auto& [action, key] = *args;
  answer(inv, hotkeys_set(*app, action, key), hotkey_rows_value);
}

void hotkeys_reset_cmd(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kHotkeysResetArgs);
  if (!args) return;
  const auto [action] = *args;
  answer(inv, hotkeys_reset(*app, action), hotkey_rows_value);
}

void hotkeys_capture_cmd(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kHotkeysCaptureArgs);
  if (!args) return;
  const auto [on] = *args;
  hotkeys_capture(app, on);
  // There is no value to give, so the call resolves with null. For a start this comes once the
  // time-out is set, not when the capture ends.
  inv.resolve(nullptr);
}

void mics_get_cmd(const App& app, fw::Invocation& inv) { inv.resolve(mics_get(*app)); }

void mic_set_cmd(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kMicSetArgs);
  if (!args) return;
  const auto& [id] = *args;
  // `mic_set` returns finished JSON and no error text, so `answer` is not needed.
  inv.resolve(mic_set(*app, id));
}

void ulo_size_get_cmd(const App& app, fw::Invocation& inv) { inv.resolve(ulo_size_get(*app)); }

void ulo_size_set_cmd(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kUloSizeSetArgs);
  if (!args) return;
  const auto [size] = *args;
  answer(inv, ulo_size_set(app, size), as_is);
}

void compact_get_cmd(const App& app, fw::Invocation& inv) { inv.resolve(compact_get(*app)); }

void compact_set_cmd(const App& app, fw::Invocation& inv) {
  auto args = read_args(inv, kCompactSetArgs);
  if (!args) return;
  const auto [on] = *args;
  answer(inv, compact_set(app, on), as_is);
}

}  // namespace ulo_lib
