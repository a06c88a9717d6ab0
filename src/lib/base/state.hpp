#pragma once
// The managed application state: the values the application keeps for the whole run (one
// instance each, shared by reference, only their contents change). Each cell is named here once;
// the parts get it from here (or as a handle to the same cell) and never keep one of their own.
//
// Every cell has one owner, the only code that writes it, named beside the cell; everyone else
// reads a copy. The shared core values (the mode, `Switch`'s flags, the `GateKeys` flags, `busy`,
// `restart_pending`) belong to the main loop (lib/core/loop.hpp): the keys, the commands and the
// update flow post it messages on the core queue (`CorePost`), and its one step
// (`turn::app_step`) decides what each cell holds next. The cells here are where readers on
// other threads find what the loop published. The told cell is the main loop's own as well.
//
// Mutex-guarded values are `Guarded<T>` (copy out, store in, or run a short function under the
// lock; never across a wait). Single flags are atomics behind a shared pointer (`Flag`).
//
//   AppState s;                           // every value at its initial value
//   s.mode.get();                         // a copy of the current mode
//   restore_look(app);                    // the look's owner stores `compact` and `ulo_size`
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hotkeys/hotkeys.hpp"
#include "lib/turn/app_model.hpp"
#include "lib/turn/turn.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task_group.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib {

struct Session;  // the sign-in state (lib/session/session.hpp), made by start-up

// A value behind its own mutex, shared by every copy of the handle.
template <class T>
class Guarded {
public:
  Guarded() : s_(std::make_shared<S>()) {}
  explicit Guarded(T v) : s_(std::make_shared<S>()) { s_->v = std::move(v); }
  T get() const {
    std::lock_guard l(s_->m);
    return s_->v;
  }
  void set(T v) const {
    std::lock_guard l(s_->m);
    s_->v = std::move(v);
  }
  // Stores `v` and gives the old value.
  T exchange(T v) const {
    std::lock_guard l(s_->m);
    return std::exchange(s_->v, std::move(v));
  }
  // Runs f(T&) under the lock and gives its result. Keep f short; never wait inside it.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard l(s_->m);
    return std::forward<F>(f)(s_->v);
  }

private:
  struct S {
    std::mutex m;
    T v{};
  };
  std::shared_ptr<S> s_;
};

// A shared atomic flag.
using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

// The latest access token; none when signed out. Copies share the cell.
using TokenWatch = ulo::rt::Watch<std::optional<std::string>>;

// The main queue's halves. Room for 256 messages.
using MsgSender = ulo::rt::Sender<turn::Msg>;
using MsgReceiver = ulo::rt::Receiver<turn::Msg>;
inline constexpr std::size_t kMainQueueRoom = 256;

// What a post to the main loop's step hears back: whether a press is left to the poster (one
// that must wait for room on the main queue, which the loop never waits for itself), or why the
// step did not happen.
struct CoreAnswer {
  bool press_left = false;
  // A restart left to the poster once this while has passed (an installed update's line on the
  // screen first).
  std::optional<std::chrono::milliseconds> restart_after;
  std::optional<std::string> failure;
};
// A message for the main loop's step. With a reply the poster waits for the
// step; a post without a message only waits until the loop has taken every post before it.
struct CorePost {
  std::optional<turn::CoreMsg> msg;
  ulo::rt::Sender<CoreAnswer> reply;  // empty: nobody waits
};
// The core queue: unbounded, so that a mode change is never dropped because the turn's queue is
// full. The main loop takes the receiving end at its making.
struct CoreQueue {
  ulo::rt::Sender<CorePost> tx;
  std::shared_ptr<ulo::rt::Receiver<CorePost>> rx;
  static CoreQueue make() {
    auto [t, r] = ulo::rt::unbounded_channel<CorePost>();
    return CoreQueue{std::move(t), std::make_shared<ulo::rt::Receiver<CorePost>>(std::move(r))};
  }
};

// Where the page says the figure, the confirmation box and its message boxes are (window
// coordinates).
struct Sphere {
  double x = 0, y = 0, radius = 0;
};
struct ConfirmBox {
  double x = 0, y = 0, width = 0, height = 0;
};
namespace hit {
struct Area {
  double x = 0, y = 0, w = 0, h = 0;
};
}  // namespace hit

// One resolved action key: the hotkey model's entry (action, key, source, error text).
using HotkeyAction = hotkeys::Action;
using HotkeySource = hotkeys::KeySource;
using HotkeyEntry = hotkeys::HotkeyEntry;
struct Keys {
  std::optional<std::uint64_t> capture;  // the running hotkey capture
  std::vector<HotkeyEntry> entries;      // six, in action order
  std::uint64_t next_capture = 0;
};

// The turn is listening; the mode changed while listening (listen again once idle).
struct Switch {
  std::atomic<bool> listening{false};
  std::atomic<bool> relisten{false};
};

// The gate's answer keys and when they are wanted: registered exactly while `needs` is set and
// `editing` is clear (`apply_gate_keys`).
struct GateKeys {
  const std::string yes_key = "alt+y";
  const std::string no_key = "alt+c";
  std::atomic<bool> needs{false};
  std::atomic<bool> editing{false};
  std::mutex registered_m;  // guards `registered`
  bool registered = false;
};

// The number of `Told` messages the main loop has stepped. The loop's step is the answer to the
// watch socket's offer: raising the count wakes the socket, which waits for it without a timer.
class ToldCount {
public:
  std::uint64_t load(std::memory_order o = std::memory_order_seq_cst) const { return v_.load(o); }
  void store(std::uint64_t v, std::memory_order o = std::memory_order_seq_cst) {
    v_.store(v, o);
    wake();
  }
  std::uint64_t fetch_add(std::uint64_t n, std::memory_order o = std::memory_order_seq_cst) {
    auto old = v_.fetch_add(n, o);
    wake();
    return old;
  }

  // Ready once the count differs from `seen`; gives the count then.
  class Moved {
  public:
    using Output = std::uint64_t;
    Moved(const ToldCount* c, std::uint64_t seen) : c_(c), seen_(seen) {}
    std::optional<std::uint64_t> poll(const ulo::rt::WakerPtr& w) {
      std::lock_guard l(c_->m_);
      auto now = c_->v_.load(std::memory_order_acquire);
      if (now != seen_) return now;
      c_->wakers_.add(w);
      return std::nullopt;
    }

  private:
    const ToldCount* c_;
    std::uint64_t seen_;
  };
  Moved moved_from(std::uint64_t seen) const { return Moved(this, seen); }

private:
  void wake() {
    std::vector<ulo::rt::WakerPtr> ws;
    {
      std::lock_guard l(m_);
      ws = wakers_.take();
    }
    ulo::rt::wake_all(std::move(ws));
  }
  std::atomic<std::uint64_t> v_{0};
  mutable std::mutex m_;
  mutable ulo::rt::WakerList wakers_;
};

// Written only by the main loop, read by the watch socket: the generation of the last told reply
// the loop began (published before the count moves), and how many `Told` messages it has stepped.
struct ToldCell {
  std::atomic<std::uint64_t> gen{0};
  ToldCount count;
};
using ToldCellPtr = std::shared_ptr<ToldCell>;

// The managed values, declared in the order start-up hands them to the framework, each with its
// owner; start-up asks the owners to restore the settings files' values before any reader runs.
struct AppState {
  TokenWatch token_watch{std::nullopt};  // the session (`Session::store_access_token`)
  std::shared_ptr<Session> session;      // made by start-up
  // The page's shapes: the hit map in lib/desktop/cursor (`place_sphere`, `place_confirm_box`,
  // `place_hit_areas`), which the page's `ulo_at`, `box_at` and `bubbles_at` feed.
  Guarded<Sphere> sphere;
  Guarded<ConfirmBox> confirm_box;
  Guarded<std::vector<hit::Area>> hit_areas;
  MsgSender msg_tx;
  CoreQueue core = CoreQueue::make();
  Flag dev_mode = make_flag(false);  // the developer-mode poll (lib/watch)
  Guarded<turn::Mode> mode{turn::Mode::normal()};  // the main loop's step
  // The microphone choice in lib/desktop/microphones (`restore_microphone`, `choose_microphone`).
  Guarded<std::optional<std::string>> chosen_microphone;
  // The look in lib/commands/settings_commands (`restore_look`, `ulo_size_set`, `compact_set`).
  Guarded<std::uint32_t> ulo_size{54};
  Guarded<bool> compact{false};
  std::shared_ptr<Switch> listen_switch = std::make_shared<Switch>();  // the main loop's step
  // The hotkey commands (lib/commands/hotkey_commands); start-up stores the first resolutions
  // through them (`store_hotkey_entries`) before any key or command runs.
  Guarded<Keys> keys;
  // The main loop: its step publishes the flags, and it alone brings the registration in
  // line (`apply_gate_keys`). The two keys never change.
  std::shared_ptr<GateKeys> gate_keys = std::make_shared<GateKeys>();
  // The main loop's step: a turn runs (read by the update check and the gate's recheck); an
  // installed update waits for idle to restart.
  Flag busy = make_flag(false);
  Flag restart_pending = make_flag(false);
  // The round window's page listens to its events: it asks `mode_now` once all its listeners are
  // registered. An event sent before that reaches nobody (an update installed at start). Cleared
  // by the start-up while it puts the window up; a handle without that window never waits.
  Flag page_listens = make_flag(true);

  // The gate's own value, kept with the managed ones so that it lives exactly as long as the
  // handle: the id of the action the gate stored last ("" when none).
  Guarded<std::string> pending_id;

  // The program's own tasks: the setup step's long-lived ones and what the parts that live as
  // long as the program start (a command's task, a tray click's, the gate's fetches). The
  // program's end stops them on the group's signal and joins them.
  std::shared_ptr<ulo::rt::TaskGroup> tasks = std::make_shared<ulo::rt::TaskGroup>();
  // The program's own plain threads: the microphone watch and the opening of the microphone
  // ahead. The program's end asks them to stop and joins them after its tasks.
  std::shared_ptr<ulo::rt::ThreadSet> threads = std::make_shared<ulo::rt::ThreadSet>();
};

}  // namespace ulo_lib
