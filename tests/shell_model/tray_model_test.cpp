/*
 * Checks the tray menu as plain data, with no real tray. Device names become inputs with distinct
 * ids, the inputs and sign-in state become a menu tree, and a clicked id becomes an action. The
 * ids link the stages: a microphone item carries its device id after "mic:", and the click table
 * expects that id back.
 */
#include <gtest/gtest.h>

#include "shell_model/tray_model.hpp"

using namespace ulo_lib::tray_model;

namespace {

// One line per item: "id|text|kind|enabled|checked", submenu items indented by "  ".
std::vector<std::string> lines(const std::vector<MenuItem>& items, const std::string& indent = "") {
  // Indexed by the numeric value of the item's kind, so the order here has to match the order of
  // the enum.
  static const char* kinds[] = {"item", "check", "sep", "sub"};
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(indent + i.id + "|" + i.text + "|" + kinds[static_cast<int>(i.kind)] + "|" +
                  (i.enabled ? "on" : "off") + (i.checked ? "|x" : ""));
    // Children follow their parent directly, two spaces deeper, so comparing the flat lists also
    // checks order and nesting.
    for (auto& c : lines(i.children, indent + "  ")) out.push_back(c);
  }
  return out;
}

}  // namespace

TEST(TrayModel, MicInputsNameRepeats) {
  EXPECT_EQ(mic_inputs({}), std::vector<MicInput>{});
  // The first device of a name keeps it bare. Later ones are numbered from 2, as "#2" in the id
  // and " (2)" in the label, and unrelated names in between do not disturb the count.
  EXPECT_EQ(
      mic_inputs({"Name", "Other", "Name", "Name"}),
      (std::vector<MicInput>{{"Name", "Name"}, {"Other", "Other"}, {"Name#2", "Name (2)"}, {"Name#3", "Name (3)"}}));
}

TEST(TrayModel, Menus) {
  auto two = mic_inputs({"Name", "Name"});
  struct Row {
    std::string what;
    TrayInputs in;
    std::vector<std::string> want;
  };
  // The Microphone submenu must stay last here, because the expected device lines are appended
  // straight after it as its children.
  const std::vector<std::string> head = {
      "version|Tolvex 1.2.3|item|off", "||sep|on",          "check|Check for updates|item|on", "history|Live|item|on",
      "notes|Notes|item|on",           "|Microphone|sub|on"};
  // Builds a whole expected menu from the two parts that vary: the device lines and the account
  // lines between the last separator and Quit.
  auto with = [&](std::vector<std::string> mics, std::vector<std::string> tail) {
    auto v = head;
    v.insert(v.end(), mics.begin(), mics.end());
    v.push_back("||sep|on");
    v.insert(v.end(), tail.begin(), tail.end());
    v.push_back("quit|Quit Tolvex|item|on");
    return v;
  };
  // At most one microphone is checked. When the chosen id is "Gone" and no such device is present,
  // nothing is checked, not even System default.
  const Row rows[] = {
      {"signed out, no devices",
       {"1.2.3", false, std::nullopt, {}, std::nullopt},
       with({"  mic:|System default|check|on|x"}, {"signin|Sign in|item|on"})},
      {"signed in with e-mail, second of a name chosen",
       {"1.2.3", true, "a@b.example", two, "Name#2"},
       with({"  mic:|System default|check|on", "  mic:Name|Name|check|on", "  mic:Name#2|Name (2)|check|on|x"},
            {"account|Signed in as a@b.example|item|off", "signout|Sign out|item|on"})},
      {"signed in without e-mail, first chosen",
       {"1.2.3", true, std::nullopt, two, "Name"},
       with({"  mic:|System default|check|on", "  mic:Name|Name|check|on|x", "  mic:Name#2|Name (2)|check|on"},
            {"account|Signed in as your Drel account|item|off", "signout|Sign out|item|on"})},
      {"chosen device unplugged",
       {"1.2.3", false, std::nullopt, two, "Gone"},
       with({"  mic:|System default|check|on", "  mic:Name|Name|check|on", "  mic:Name#2|Name (2)|check|on"},
            {"signin|Sign in|item|on"})},
      {"system default with devices",
       {"1.2.3", false, std::nullopt, two, std::nullopt},
       with({"  mic:|System default|check|on|x", "  mic:Name|Name|check|on", "  mic:Name#2|Name (2)|check|on"},
            {"signin|Sign in|item|on"})},
  };
  for (const auto& r : rows) EXPECT_EQ(lines(tray_menu_model(r.in)), r.want) << r.what;
}

TEST(TrayModel, Clicks) {
  struct Row {
    std::string id;
    TrayClickAction want;
  };
  // Whatever follows "mic:" is taken literally, spaces included, so "mic:quit" chooses a device
  // and does not quit. An empty remainder means the system default. Ids match by exact case, and
  // those without an action, such as the disabled version line, give a default action.
  const Row rows[] = {
      {"history", {TrayClick::OpenLive, std::nullopt}},
      {"check", {TrayClick::CheckUpdates, std::nullopt}},
      {"notes", {TrayClick::OpenNotes, std::nullopt}},
      {"mic:", {TrayClick::ChooseMicrophone, std::nullopt}},
      {"mic: Name#2 ", {TrayClick::ChooseMicrophone, " Name#2 "}},
      {"mic:quit", {TrayClick::ChooseMicrophone, "quit"}},
      {"quit", {TrayClick::Quit, std::nullopt}},
      {"signin", {TrayClick::SignIn, std::nullopt}},
      {"signout", {TrayClick::SignOut, std::nullopt}},
      {"version", {}},
      {"account", {}},
      {"", {}},
      {"Quit", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(tray_click_action(r.id), r.want) << r.id;
}
