// When the round window gives its view a fresh backing store: the rules, apart from the toolkit.
#include "platform/store_refresh.hpp"

namespace ulo::platform {

StoreRefresh::Steps StoreRefresh::drawn(const std::optional<PaintRect>& clip, bool whole, std::int64_t now_us) {
  Steps steps;
  if (clip) repaint(*clip, whole, now_us, steps);
  // While what the page draws changes place, each of its frames is followed by a new size, so
  // that the next is drawn whole on a fresh store and leaves no copy behind.
  if (now_us < moving_until_us_ && !armed(Slot::moving)) arm(Slot::moving, 0, Call::flip, steps);
  return steps;
}

void StoreRefresh::repaint(const PaintRect& now, bool whole, std::int64_t now_us, Steps& steps) {
  // WebKit may draw the whole view more than once at a new size (the old frame, then the new):
  // a whole draw soon after the first, with nothing partial between, shows the fresh store too.
  if (whole && fresh_store_shown_ && !fresh_store_due_ && now_us - fresh_shown_at_us_ < kFreshAgainUs) return;
  fresh_store_shown_ = false;
  if (whole && fresh_store_due_) {
    fresh_store_due_ = false;
    fresh_store_shown_ = true;
    fresh_shown_at_us_ = now_us;
    first_after_fresh_ = true;
    // The first whole draw at a new size may still show the old frame (a busy web process has
    // not drawn the new size yet), and nothing might repaint after it: once after each refresh
    // that repaints asked for, the store is refreshed again a little later.
    if (confirm_due_ && !armed(Slot::refresh)) {
      confirm_due_ = false;
      arm(Slot::refresh, kRefreshDelayMs, Call::confirm, steps);
    }
    return;
  }
  // Until the page first repaints in part, its whole repaints are the page coming up (its
  // document laid out, its fonts, the window's first size) over a store that has held nothing but
  // such frames: there is nothing for a refresh to clear, and each one would have the web process
  // lay out and paint the whole page again before its first frame reaches the screen.
  // Once it has loaded, though, it may change all over before it repaints in part (a box shown,
  // then removed, each drawn whole), and a whole repaint laid over the store keeps what an earlier
  // one drew: one refresh follows, late enough not to hold up the page's first frames.
  if (!whole) repainted_in_part_ = true;
  if (whole && !repainted_in_part_) {
    if (loaded_ && !armed(Slot::refresh)) arm(Slot::refresh, kLoadedDelayMs, Call::repaints, steps);
    return;
  }
  // The page places what it anchors to the window's bottom (a box above the ulo) again at every
  // new size, and the first repaint after a fresh store is that box. When it is the same as after
  // the last refresh (within a pixel: the new height moves it) it is that again, not a change:
  // counted as one, every refresh asked for the next. It is laid over the fresh store once; a
  // refresh a second later covers a real change that happened to come just then.
  if (!whole && first_after_fresh_) {
    first_after_fresh_ = false;
    const bool again = placed_again_ && repaint_in_place(*placed_again_, now, 1);
    placed_again_ = now;
    if (again && !(figure_ && lies_within(now, *figure_))) {
      if (!armed(Slot::refresh)) arm(Slot::refresh, kPlacedAgainDelayMs, Call::figure, steps);
      return;
    }
  }
  // A whole repaint that no new size asked for (the page changed all over) is laid over the old
  // store like any other.
  const bool changed = whole || (last_repaint_ && !repaint_in_place(*last_repaint_, now, kInPlaceSlackPx));
  // Something that moves (the ulo thrown or dragged) shifts its repaint; what only grows or
  // shrinks about its centre (the bars, the waves, a box appearing) does not.
  if (!whole && last_repaint_ && repaint_moved(*last_repaint_, now, kMovedPx)) moving_until_us_ = now_us + kMovingUs;
  last_repaint_ = now;
  // The resting figure breathing in place on its own: what it paints is opaque but for its
  // edges, so only where it has shrunk can old pixels stay. The store is refreshed once that band is
  // wide enough to see, not on every burst.
  if (!changed && figure_ && lies_within(now, *figure_)) {
    reach_ = reach_ ? united(*reach_, now) : now;
    if (stale_band(*reach_, now) >= kStaleBandPx && !armed(Slot::refresh))
      arm(Slot::refresh, kRefreshDelayMs, Call::figure, steps);
    return;
  }
  reach_.reset();
  if (!armed(Slot::refresh)) arm(Slot::refresh, kRefreshDelayMs, Call::repaints, steps);
  if (changed && !armed(Slot::settle)) arm(Slot::settle, kSettleMs, Call::repaints, steps);
}

// A whole draw soon after a fresh store is taken for that store drawn again; after the load it is
// the page's own.
void StoreRefresh::loaded() {
  loaded_ = true;
  fresh_store_shown_ = false;
}

// Any new size of the view (a refresh's, or the window's own) starts a fresh store.
void StoreRefresh::sized(int width, int height) {
  if (width == view_w_ && height == view_h_) return;
  view_w_ = width;
  view_h_ = height;
  fresh_store_due_ = true;
}

StoreRefresh::Steps StoreRefresh::fired(Slot slot, std::int64_t now_us) {
  Steps steps;
  const std::optional<Call> call = armed_[static_cast<std::size_t>(slot)];
  armed_[static_cast<std::size_t>(slot)].reset();
  if (!call) return steps;
  switch (*call) {
    case Call::repaints:
      confirm_due_ = true;
      refresh(now_us, steps);
      break;
    case Call::confirm:
      refresh(now_us, steps);
      break;
    // The figure goes on repainting itself, and what an old first frame would leave is found as
    // its next band: no second refresh after this one.
    case Call::figure:
      refresh(now_us, steps);
      break;
    // The first repaint in part after a spell of motion is compared with the last before it: still
    // moving, the spell goes on. A refresh follows the last new size, as after any repaint.
    case Call::flip:
      refresh(now_us, steps);
      arm(Slot::refresh, kRefreshDelayMs, Call::repaints, steps);
      break;
  }
  return steps;
}

void StoreRefresh::refresh(std::int64_t now_us, Steps& steps) {
  cancel(Slot::refresh, steps);
  cancel(Slot::settle, steps);
  // In a spell of motion the next repaint in part is compared with the last one.
  if (now_us >= moving_until_us_) last_repaint_.reset();
  reach_.reset();
  steps.new_size = true;
}

StoreRefresh::Steps StoreRefresh::stop() {
  Steps steps;
  for (Slot s : {Slot::refresh, Slot::settle, Slot::moving}) cancel(s, steps);
  return steps;
}

void StoreRefresh::cancel(Slot slot, Steps& steps) {
  if (!armed(slot)) return;
  armed_[static_cast<std::size_t>(slot)].reset();
  steps.cancel.push_back(slot);
}

void StoreRefresh::arm(Slot slot, unsigned delay_ms, Call call, Steps& steps) {
  armed_[static_cast<std::size_t>(slot)] = call;
  steps.arm.push_back({slot, delay_ms, call});
}

}  // namespace ulo::platform
