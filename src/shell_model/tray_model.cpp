/*
 * Builds the tray menu as a list of plain items from the current state, and maps the id of a
 * clicked item back to an action. The two directions meet only in the id strings, so an id changed
 * in `tray_menu_model` must change in `tray_click_action` too. Microphone items carry
 * `kMicIdPrefix` followed by the input's id as `mic_inputs` made it, and the bare prefix stands
 * for the system default.
 */
#include "shell_model/tray_model.hpp"

#include <map>

#include <fmt/format.h>

namespace ulo_lib::tray_model {

std::vector<MicInput> mic_inputs(const std::vector<std::string>& device_names) {
  std::vector<MicInput> out;
  std::map<std::string, int> seen;
  for (const auto& name : device_names) {
    // Counts the raw names, wherever they stand in the list: "A", "B", "A" gives the ids "A", "B",
    // "A#2". The numbers follow the list's order, so another order of equal names gives them other
    // ids.
    int n = ++seen[name];
    if (n == 1) {
      out.push_back({name, name});
    } else {
      out.push_back({fmt::format("{}#{}", name, n), fmt::format("{} ({})", name, n)});
    }
  }
  return out;
}

std::vector<MenuItem> tray_menu_model(const TrayInputs& in) {
  auto item = [](std::string id, std::string text, bool enabled = true) {
    return MenuItem{std::move(id), std::move(text), ItemKind::Item, enabled, false, {}};
  };
  MenuItem sep{"", "", ItemKind::Separator, true, false, {}};

  MenuItem mics{"", "Microphone", ItemKind::Submenu, true, false, {}};
  mics.children.push_back(
      {std::string(kMicIdPrefix), "System default", ItemKind::Check, true, !in.chosen_microphone, {}});
  for (const auto& m : in.inputs) {
    // A chosen microphone that is not among the inputs leaves every entry unchecked, the system
    // default as well, since that one is checked only when nothing is chosen.
    bool checked = in.chosen_microphone && *in.chosen_microphone == m.id;
    mics.children.push_back({std::string(kMicIdPrefix) + m.id, m.label, ItemKind::Check, true, checked, {}});
  }

  std::vector<MenuItem> out;
  out.push_back(item("version", fmt::format("Tolvex {}", in.version), false));
  out.push_back(sep);
  out.push_back(item("check", "Check for updates"));
  out.push_back(item("history", "Live"));
  out.push_back(item("notes", "Notes"));
  out.push_back(std::move(mics));
  out.push_back(sep);
  if (!in.signed_in) {
    out.push_back(item("signin", "Sign in"));
  } else {
    // Disabled, as the version line is: it only shows text, and its id has no action in
    // `tray_click_action`.
    out.push_back(item("account", fmt::format("Signed in as {}", in.email.value_or("your Drel account")), false));
    out.push_back(item("signout", "Sign out"));
  }
  out.push_back(item("quit", "Quit Tolvex"));
  return out;
}

TrayClickAction tray_click_action(std::string_view id) {
  if (id == "history") return {TrayClick::OpenLive, std::nullopt};
  if (id == "check") return {TrayClick::CheckUpdates, std::nullopt};
  if (id == "notes") return {TrayClick::OpenNotes, std::nullopt};
  if (id.starts_with(kMicIdPrefix)) {
    auto rest = id.substr(kMicIdPrefix.size());  // verbatim: spaces and "#" kept
    if (rest.empty()) return {TrayClick::ChooseMicrophone, std::nullopt};
    return {TrayClick::ChooseMicrophone, std::string(rest)};
  }
  if (id == "quit") return {TrayClick::Quit, std::nullopt};
  if (id == "signin") return {TrayClick::SignIn, std::nullopt};
  if (id == "signout") return {TrayClick::SignOut, std::nullopt};
  // Ids without an action, among them the empty ids of separators and the submenu, end here as
  // Nothing.
  return {};
}

}  // namespace ulo_lib::tray_model
