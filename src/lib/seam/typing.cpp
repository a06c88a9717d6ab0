// Pasting through the clipboard with simulated keys.
#include "lib/seam/typing.hpp"

#include <thread>

#include <fmt/format.h>

#include "lib/base/page_events.hpp"
#include "platform/keyboard.hpp"
#include "runtime/log.hpp"
#include "lib/seam/seam.hpp"

namespace ulo_lib::seam {

namespace {
constexpr std::string_view kTypingLog = "ulo_lib";
using ulo::platform::SimKey;

// Scans until no key is held or the deadline passes; false (after the warning) when it passed.
bool wait_for_keys_up(ulo::platform::KeyboardSimulator& keys, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto held = keys.any_key_held();
    if (!held || !*held) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      ulo::log::warn(kTypingLog, "a key is still held after {}; pasting anyway", "1s");
      return false;
    }
    std::this_thread::sleep_for(kKeyUpPoll);
  }
}

}  // namespace

ulo::Error clipboard_error_message(const ulo::Error& e) {
  return ulo::Error(fmt::format("putting the text on the clipboard: {}", e.message()));
}

ulo::Result<void> paste_text(ulo::platform::Clipboard& clipboard, std::string_view text) {
  // The simulator; it releases whatever it still holds when it closes (every way out).
  auto opened = ulo::platform::KeyboardSimulator::open();
  if (!opened) return opened.error();
  auto& keys = **opened;

  // Wait until the user has let go of every key (a held Alt would turn Ctrl+V into another
  // chord), at most 1 s.
  auto deadline = std::chrono::steady_clock::now() + kKeyUpLimit;
  bool gave_up = !wait_for_keys_up(keys, deadline);

  // The user's text, to give back afterwards.
  std::optional<std::string> saved;
  if (auto r = clipboard.read_text(); r) saved = std::move(*r);

  // The text to insert.
  std::string pasted(text);
  if (auto r = clipboard.set_text(pasted); !r) return clipboard_error_message(r.error());

  // Let the clipboard settle, then choose the keys by the program in front now.
  std::this_thread::sleep_for(kSettleTime);
  const bool terminal = is_terminal_window();

  // A key the user pressed since that first wait (the listen key that ends a dictation, say) would take
  // the keys: while a global shortcut's key is down the keyboard belongs to its grab, and Ctrl+V
  // would never reach the field. So look once more right before pressing, within what is left of
  // the same limit; a key held through the whole limit is not waited for twice.
  if (!gave_up) (void)wait_for_keys_up(keys, deadline);

  // Ctrl(+Shift)+V, each step only after the previous one worked.
  ulo::Result<void> sent = [&]() -> ulo::Result<void> {
    if (auto r = keys.press(SimKey::Control); !r) return r;
    if (terminal)
      if (auto r = keys.press(SimKey::Shift); !r) return r;
    if (auto r = keys.click(SimKey::V); !r) return r;
    if (terminal)
      if (auto r = keys.release(SimKey::Shift); !r) return r;
    return keys.release(SimKey::Control);
  }();

  // The target reads the clipboard meanwhile; our connection's own thread serves it.
  if (sent) std::this_thread::sleep_for(kPasteTime);

  // Give the user's text back only while the clipboard still holds ours.
  if (auto now = clipboard.read_text(); now && *now && **now == pasted) {
    if (saved) (void)clipboard.set_text(std::move(*saved));
    else (void)clipboard.clear();
  }

  // The simulator closes as `opened` goes out of scope.
  return sent;
}

void run_typing(ulo::rt::Receiver<std::string> texts, App app) {
  std::shared_ptr<ulo::platform::Clipboard> clipboard;
  while (auto text = texts.recv_blocking()) {
    try {
      ulo::Result<void> r = ulo::ok();
      if (!clipboard) {
        auto opened = ulo::platform::Clipboard::open();
        if (opened) clipboard = *opened;
        else r = clipboard_error_message(opened.error());
      }
      if (clipboard) r = paste_text(*clipboard, *text);
      if (!r) {
        ulo::log::error(kTypingLog, "inserting text: {:?}", r.error());
        continue;
      }
      if (app) app->emit(event::typed, payload::null());
    } catch (const std::exception& e) {
      ulo::log::error(kTypingLog, "inserting text: {}", e.what());
    }
  }
}

void start_typing_thread(ulo::rt::ThreadSet& owner, App app, ulo::rt::Receiver<std::string> texts) {
  owner.start([app = std::move(app), texts = std::move(texts)](std::stop_token) mutable {
    run_typing(std::move(texts), std::move(app));
  });
}

}  // namespace ulo_lib::seam
