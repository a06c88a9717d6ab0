#pragma once
// When the transparent round window gives its view a fresh backing store. Without compositing,
// WebKit (2.50) lays each repainted rectangle of a transparent page over what its backing store
// held instead of replacing it: removed boxes stay and shadows darken. A new view size makes it
// start a fresh store, so the window changes the view's size by a row now and then; this decides
// when. It holds no clock and no toolkit: the window tells it what was drawn, what size the view
// got and which timer fired (with the time), and does what it answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/graphics.hpp"

namespace ulo::platform {

// The whole view repainted after a new size shows a fresh store; every other repaint, partial or
// whole, is laid over the old pixels and may leave some behind. A burst of them is followed by a
// refresh 300 ms after its first; a repaint that is not where the one before it was (something
// appeared, moved or went away: a box, a throw, a caption) brings the refresh forward to a few
// frames later, so that what it leaves behind does not stay (and a flying ulo leaves few
// ghosts). Repaints of the resting figure alone (`set_figure`) wait for a band left behind. Whole
// repaints before the page's first repaint in part ask for nothing while the page comes up, and
// for one refresh a second later once it has loaded.
class StoreRefresh {
 public:
  // The window's timers, one of each at most.
  enum class Slot { refresh, settle, moving };
  static constexpr std::size_t kSlots = 3;
  // What a timer does when it fires: each refreshes the store (one new size); `repaints` (a
  // refresh that repaints asked for) is confirmed by one more after the next fresh store, and
  // `flip` (in a spell of motion) is followed by a refresh 300 ms later.
  enum class Call { repaints, confirm, figure, flip };
  struct Arm {
    Slot slot;
    unsigned delay_ms;
    Call call;
  };
  // What the window does, in this order: cancel these timers, change the view's size, arm these.
  struct Steps {
    std::vector<Slot> cancel;
    bool new_size = false;
    std::vector<Arm> arm;
  };

  // A burst of partial repaints is followed by one refresh of the store this long after its first.
  static constexpr unsigned kRefreshDelayMs = 300;
  // Repaints whose bounds stay within this many pixels of the last one's are the same animation.
  static constexpr int kInPlaceSlackPx = 2;
  // A refresh this long after a repaint that changed place (three frames).
  static constexpr unsigned kSettleMs = 50;
  // A repaint whose centre shifts by more than this moved (a breathing figure's stays within it).
  static constexpr int kMovedPx = 1;
  // How long after a repaint that moved every frame is followed by a new size (a few frames).
  static constexpr std::int64_t kMovingUs = 100'000;
  // The figure's old pixels this wide (a shrink of its edge, a drift) are worth a refresh.
  static constexpr int kStaleBandPx = 2;
  static constexpr unsigned kPlacedAgainDelayMs = 1000;
  // A whole repaint of the loaded page before anything in part is refreshed this long after, once
  // the page is up (its first frames drawn, on a busy machine too).
  static constexpr unsigned kLoadedDelayMs = 1000;
  // How soon a second whole draw still belongs to the same new size (a few frames).
  static constexpr std::int64_t kFreshAgainUs = 100'000;

  // Where the page's resting figure paints (none: no figure at rest).
  void set_figure(const std::optional<PaintRect>& area) { figure_ = area; }
  // The view drew `clip` (none: nothing to draw), all of what shows when `whole`, at `now_us`
  // (monotonic).
  Steps drawn(const std::optional<PaintRect>& clip, bool whole, std::int64_t now_us);
  // The page has loaded: whole repaints from now on are the page's changes, not its coming up.
  void loaded();
  // The view was given this size (a refresh's, or the window's own).
  void sized(int width, int height);
  // The timer in `slot` fired at `now_us`; the window has forgotten it.
  Steps fired(Slot slot, std::int64_t now_us);
  // The window goes: every timer is cancelled.
  Steps stop();

 private:
  void repaint(const PaintRect& now, bool whole, std::int64_t now_us, Steps& steps);
  void refresh(std::int64_t now_us, Steps& steps);
  void arm(Slot slot, unsigned delay_ms, Call call, Steps& steps);
  void cancel(Slot slot, Steps& steps);
  bool armed(Slot slot) const { return armed_[static_cast<std::size_t>(slot)].has_value(); }

  std::array<std::optional<Call>, kSlots> armed_;  // what each slot's timer will do, while it is armed
  std::int64_t moving_until_us_ = 0;
  bool confirm_due_ = false;  // the last refresh came from repaints: one more follows it
  std::optional<PaintRect> last_repaint_;
  std::optional<PaintRect> figure_;  // where the page's resting figure paints
  std::optional<PaintRect> reach_;   // where the figure's repaints reached since the last refresh
  bool repainted_in_part_ = false;  // the page has repainted in part since the window was made
  bool loaded_ = false;  // a page has loaded in the view
  bool fresh_store_due_ = true;  // the next whole repaint shows a fresh store (the first, or a new size's)
  bool fresh_store_shown_ = false;  // a fresh store was drawn whole and nothing partial since
  bool first_after_fresh_ = false;  // the next partial repaint is the first on a fresh store
  std::optional<PaintRect> placed_again_;  // the first partial repaint after the last fresh store
  std::int64_t fresh_shown_at_us_ = 0;
  int view_w_ = 0, view_h_ = 0;
};

}  // namespace ulo::platform
