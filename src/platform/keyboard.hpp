#pragma once
// A keyboard simulator: synthetic key presses as if typed on the real keyboard, and a scan of
// the keys held right now. Each simulator has a display connection of its own; closing it (the
// destructor) releases every key it still holds down. One thread uses a simulator at a time.
//
//   auto kb = platform::KeyboardSimulator::open();     // Result<unique_ptr<...>>
//   kb->press(platform::SimKey::Control); kb->click(platform::SimKey::V); kb->release(...);
//   kb->any_key_held();                                // Result<bool>
#include <memory>

#include "runtime/error.hpp"

namespace ulo::platform {

enum class SimKey { Control, Shift, Alt, V };

class KeyboardSimulator {
public:
  virtual ~KeyboardSimulator() = default;
  static ulo::Result<std::unique_ptr<KeyboardSimulator>> open();

  virtual ulo::Result<void> press(SimKey key) = 0;
  virtual ulo::Result<void> release(SimKey key) = 0;
  // Press then release.
  virtual ulo::Result<void> click(SimKey key) = 0;
  // True while any key of the keyboard is down (every key code the display knows).
  virtual ulo::Result<bool> any_key_held() = 0;
};

}  // namespace ulo::platform
