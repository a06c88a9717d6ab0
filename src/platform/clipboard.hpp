#pragma once
// The desktop clipboard's text: read, write and clear. An instance owns a display connection
// and a thread of its own that answers other programs' requests for the text it put there, so
// the text stays available however long its writer's thread sleeps or the main loop is busy.
// No toolkit or X11 type here. Any thread may call any method; calls are served in order.
//
//   auto cb = platform::Clipboard::open();        // Result<std::shared_ptr<Clipboard>>
//   auto text = (*cb)->read_text();               // Result<optional<string>>: none = no text
//   (*cb)->set_text("hello");                     // this instance serves it from now on
//   (*cb)->clear();                               // nobody owns the clipboard afterwards
#include <memory>
#include <optional>
#include <string>

#include "runtime/error.hpp"

namespace ulo::platform {

class Clipboard {
public:
  virtual ~Clipboard() = default;
  // A new connection with its serving thread; fails without a display.
  static ulo::Result<std::shared_ptr<Clipboard>> open();

  // The clipboard's text as UTF-8 (invalid sequences become U+FFFD); none when the clipboard
  // is empty or holds no text; an error when its owner does not answer in time.
  virtual ulo::Result<std::optional<std::string>> read_text() = 0;
  // Takes the clipboard with this text.
  virtual ulo::Result<void> set_text(std::string text) = 0;
  // Leaves the clipboard empty (without owner).
  virtual ulo::Result<void> clear() = 0;
};

}  // namespace ulo::platform
