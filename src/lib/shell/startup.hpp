#pragma once
// The program's start: `run` prepares the shared values in their fixed order, builds the
// application on the framework and runs its event loop; `setup_app` is the one-time setup step
// the framework calls on the main thread before the loop (settings, tray, long-lived tasks).
#include <memory>
#include <string>
#include <vector>

#include "framework/application.hpp"
#include "lib/base/state.hpp"
#include "lib/session/session.hpp"
#include "lib/shell/shell_app.hpp"
#include "runtime/error.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib {

// The program's services as `run` builds them, once: the framework (windows, tray, global keys,
// the opener), the handle over it that every part takes (analytics joins it in the setup step)
// and the managed values (the account session, the main queue and the core step's flags among
// them). The setup step builds the rest (audio, link, the watch socket, the updater's loop) from
// these and hands each part what it needs.
struct Services {
  std::shared_ptr<ulo::fw::Application> framework;
  std::shared_ptr<ShellApp> app;
  std::shared_ptr<AppState> state;
};

// What `run` hands to the setup step besides the managed values: the receiving ends that only
// one task may hold.
struct SetupInputs {
  MsgReceiver msg_rx;
  TokenReceiver token_rx;
  // The group of the tasks the setup step starts, which `run` stops and joins at the end (none:
  // the application state's own).
  std::shared_ptr<ulo::rt::TaskGroup> tasks = nullptr;
};

ulo::Result<void> setup_app(const std::shared_ptr<ShellApp>& app, SetupInputs inputs);

// The program's main; the exit status.
int run(int argc, char** argv);

// Builds the context on a thread with an 8 MiB stack and waits for it.
ulo::Result<ulo::fw::Context> build_context_on_big_stack();

}  // namespace ulo_lib
