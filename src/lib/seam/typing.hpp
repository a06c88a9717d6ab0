#pragma once
// Typing into the focused application: the text goes onto the clipboard, a simulated Ctrl+V
// (Ctrl+Shift+V in a terminal) pastes it, and the user's earlier clipboard text comes back when
// the clipboard still holds exactly the pasted text. One typing thread pastes every text, one
// after another:
//
//   auto [tx, rx] = rt::unbounded_channel<std::string>();
//   seam::start_typing_thread(owner, app, std::move(rx));   // a thread of `owner`
//   tx.try_send("Hello");            // pasted; "ulo:typed" follows
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/app.hpp"
#include "platform/clipboard.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/threads.hpp"

namespace ulo_lib::seam {

// Longest wait for the user to let go of every key, and the pause between two scans.
inline constexpr std::chrono::milliseconds kKeyUpLimit{1000};
inline constexpr std::chrono::milliseconds kKeyUpPoll{10};
// Between putting the text on the clipboard and pressing the keys.
inline constexpr std::chrono::milliseconds kSettleTime{30};
// After the keys, before the clipboard is given back: the target reads it meanwhile.
inline constexpr std::chrono::milliseconds kPasteTime{400};

// "putting the text on the clipboard: {}" with the clipboard's own message.
ulo::Error clipboard_error_message(const ulo::Error& clipboard_error);

// One paste into the focused application; blocks for the whole paste (at least 430 ms).
ulo::Result<void> paste_text(ulo::platform::Clipboard& clipboard, std::string_view text);

// The typing thread's body: pastes every text of the channel in order; after each success emits
// "ulo:typed"; a failure is logged ("inserting text: {:?}"). Opens its clipboard at the first
// paste and keeps it. Returns when every sender is gone.
void run_typing(ulo::rt::Receiver<std::string> texts, App app);

// Starts the typing thread, a thread of `owner`; it ends once every sender of `texts` is gone,
// after the paste under way.
void start_typing_thread(ulo::rt::ThreadSet& owner, App app, ulo::rt::Receiver<std::string> texts);

}  // namespace ulo_lib::seam
