#include "lib/desktop/tray.hpp"

#include "lib/session/session.hpp"
#include "lib/desktop/pages.hpp"
#include "lib/desktop/desktop.hpp"
#include "lib/desktop/microphones.hpp"
#include "lib/update/update.hpp"
#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "runtime/version.hpp"

namespace ulo_lib {

namespace tm = tray_model;
namespace fw = ulo::fw;

tm::TrayInputs tray_inputs(const App& app) {
  tm::TrayInputs in;
  auto* desk = desktop_of(app);
  in.version = desk ? desk->version() : std::string(ulo::kVersion);
  auto& st = app->state();
  in.chosen_microphone = st.chosen_microphone.get();
  in.inputs = known_microphones();
  in.signed_in = st.token_watch.get().has_value();
  if (in.signed_in && st.session) in.email = account_email(*st.session);
  return in;
}

fw::TrayMenu to_platform_menu(const std::vector<tm::MenuItem>& items) {
  fw::TrayMenu out;
  for (const auto& m : items) {
    fw::TrayMenuItem p;
    switch (m.kind) {
      case tm::ItemKind::Item:
        p.kind = fw::TrayMenuItem::Kind::Item;
        break;
      case tm::ItemKind::Check:
        p.kind = fw::TrayMenuItem::Kind::Check;
        break;
      case tm::ItemKind::Separator:
        p.kind = fw::TrayMenuItem::Kind::Separator;
        break;
      case tm::ItemKind::Submenu:
        p.kind = fw::TrayMenuItem::Kind::Submenu;
        break;
    }
    p.id = m.id;
    p.text = m.text;
    p.enabled = m.enabled;
    p.checked = m.checked;
    p.children = to_platform_menu(m.children);
    out.push_back(std::move(p));
  }
  return out;
}

ulo::Result<fw::TrayMenu> build_tray_menu(const App& app) {
  if (!app) return ulo::Error("no application for the tray menu");
  return to_platform_menu(tm::tray_menu_model(tray_inputs(app)));
}

void on_tray_menu_event(const App& app, const std::string& id, const Flag& busy, const Flag& restart_pending) {
  auto click = tm::tray_click_action(id);
  switch (click.click) {
    case tm::TrayClick::OpenLive:
      (void)app->state().tasks->spawn([app]() { return open_live_tab(app); });
      break;
    case tm::TrayClick::CheckUpdates:
      (void)app->state().tasks->spawn(
          [app, busy, restart_pending]() { return check_for_update_now(app, busy, restart_pending); });
      break;
    case tm::TrayClick::OpenNotes:
      open_notes_window(app);
      break;
    case tm::TrayClick::ChooseMicrophone:
      choose_microphone(*app, click.microphone);
      break;
    case tm::TrayClick::Quit:
      ulo::log::info(ulo::log::kCore, "quit from the tray");
      if (auto* desk = desktop_of(app)) desk->exit(0);
      break;
    case tm::TrayClick::SignIn:
      sign_in(app);
      break;
    case tm::TrayClick::SignOut:
      sign_out(app);
      break;
    case tm::TrayClick::Nothing:
      break;
  }
}

}  // namespace ulo_lib
