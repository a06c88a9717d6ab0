#pragma once
// System-wide keys (X11: XGrabKey on the root window, on a connection of its own with its own
// event thread). Any thread may register; the handler runs on the event thread and must not wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/error.hpp"

namespace ulo::platform {

enum Modifier : std::uint32_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

// One key: modifiers and a key named by its W3C UI Events `code` ("KeyY", "Space", "F5").
struct KeyChord {
  std::uint32_t mods = 0;
  std::string code;
  bool operator==(const KeyChord&) const = default;
};

enum class KeyState { Pressed, Released };

// The error text of a key that another program holds.
inline constexpr const char* kKeyHeldText = "held by another program";

class ShortcutService {
public:
  virtual ~ShortcutService() = default;
  // Fails with an error whose text contains `kKeyHeldText` when another client grabbed the key,
  // "unknown key {}" when the code has no key on this keyboard, "already registered" when this
  // service holds it.
  virtual ulo::Result<void> register_key(const KeyChord& key) = 0;
  virtual ulo::Result<void> unregister_key(const KeyChord& key) = 0;
  virtual bool is_registered(const KeyChord& key) = 0;
};

// Starts the service; `handler` gets each press and release of a registered key (a held key
// does not repeat its press).
ulo::Result<std::unique_ptr<ShortcutService>> create_shortcut_service(
    std::function<void(const KeyChord& key, KeyState state)> handler);

}  // namespace ulo::platform
