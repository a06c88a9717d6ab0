// The cursor loop ends with the runtime. (Under a display, windows_test drives it for real.)
#include <gtest/gtest.h>

#include "lib/desktop/cursor.hpp"
#include "support/fake_app.hpp"
#include "support/own_runtime.hpp"
#include "support/paused_clock.hpp"

namespace {

using namespace ulo_lib;
namespace rt = ulo::rt;

// Without a round window the loop only waits out its period, again and again.
TEST(CursorLoop, EndsWhenTheRuntimeStopsWhileItWaits) {
  AppState state;
  auto app = std::make_shared<ulo_test::FakeApp>(&state);
  ulo_test::OwnRuntime own;
  ulo_test::PausedClock clock;
  auto loop = rt::spawn([app]() { return track_cursor(app); });
  ASSERT_TRUE(ulo_test::wait_sleeping(0));
  EXPECT_TRUE(own.shut_down());
  EXPECT_TRUE(loop.is_finished());
}

}  // namespace
