#pragma once
// The tray menu as plain data, built whole from what it shows; the tray adapter turns it into
// platform items. Also the naming of input devices whose names repeat.
//
//   auto inputs = mic_inputs({"USB Mic", "USB Mic"});   // ids "USB Mic", "USB Mic#2"
//   auto menu = tray_menu_model({.signed_in = true, .email = "a@b", .inputs = inputs, ...});
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulo_lib::tray_model {

struct MicInput {
  std::string id;     // what is stored: the name, or "{name}#{n}" for the n-th of a name (n >= 2)
  std::string label;  // what is shown: the name, or "{name} ({n})"
  friend bool operator==(const MicInput&, const MicInput&) = default;
};

// Device names in the audio layer's order -> entries.
std::vector<MicInput> mic_inputs(const std::vector<std::string>& device_names);

enum class ItemKind { Item, Check, Separator, Submenu };

struct MenuItem {
  std::string id;  // empty for separators and the submenu
  std::string text;
  ItemKind kind = ItemKind::Item;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;  // the submenu's items
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct TrayInputs {
  std::string version;
  bool signed_in = false;
  std::optional<std::string> email;  // the ID token's "email" claim, when a string
  std::vector<MicInput> inputs;
  std::optional<std::string> chosen_microphone;  // none = the system default
};

inline constexpr std::string_view kMicIdPrefix = "mic:";

std::vector<MenuItem> tray_menu_model(const TrayInputs& in);

// What a click on an item id asks for.
enum class TrayClick { OpenLive, CheckUpdates, OpenNotes, ChooseMicrophone, Quit, SignIn, SignOut, Nothing };
struct TrayClickAction {
  TrayClick click = TrayClick::Nothing;
  std::optional<std::string> microphone;  // for ChooseMicrophone: none = the system default
  friend bool operator==(const TrayClickAction&, const TrayClickAction&) = default;
};
TrayClickAction tray_click_action(std::string_view id);

}  // namespace ulo_lib::tray_model
