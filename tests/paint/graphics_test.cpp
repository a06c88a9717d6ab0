// The round window's paint path from the machine's GL renderer, the probe that finds it without
// loading GL here, and what counts as a repaint in the same place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/graphics.hpp"

namespace pf = ulo::platform;

namespace {

TEST(PaintPath, SoftwareRasterisersAreNotGraphicsCards) {
  const std::pair<const char*, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", false},
      {"softpipe", false},
      {"Software Rasterizer", false},
      {"swrast", false},
      {"SwiftShader Device (Subzero)", false},
      {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", false},
      {"D3D12 (Microsoft Basic Render Driver)", false},
      {"", false},
      {"   ", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", true},  // LLVM, but a card
      {"NVIDIA GeForce GTX 1080/PCIe/SSE2", true},
      {"virgl (Intel(R) Xe Graphics)", true},
  };
  for (const auto& [name, hardware] : cases) EXPECT_EQ(pf::is_hardware_renderer(name), hardware) << name;
}

TEST(PaintPath, ComposedOnACardOnly) {
  const struct {
    std::optional<std::string> renderer;
    bool accelerated;
    const char* said;
  } cases[] = {
      {std::nullopt, false, "no GL"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", false, "\"llvmpipe (LLVM 15.0.6, 256 bits)\" is a software rasteriser"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true, "graphics card \"Mesa Intel(R) UHD Graphics 620 (KBL GT2)\""},
  };
  for (const auto& c : cases) {
    auto p = pf::choose_paint_path(c.renderer);
    EXPECT_EQ(p.accelerated, c.accelerated) << c.said;
    EXPECT_NE(p.reason.find(c.said), std::string::npos) << p.reason;
  }
  // Nothing chosen at start (a test, a tool): the software path.
  EXPECT_FALSE(pf::graphics_choice().accelerated);
}

std::string own_maps() {
  std::ifstream f("/proc/self/maps");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(PaintPath, ProbedInAChildThatKeepsGlOutOfThisProcess) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  auto renderer = pf::probe_gl_renderer();
  ASSERT_TRUE(renderer) << "the display's GL renderer was not found";
  std::printf("GL renderer here: %s (%s)\n", renderer->c_str(), pf::choose_paint_path(renderer).reason.c_str());
  const std::string maps = own_maps();
  for (const char* lib : {"libEGL_mesa", "libGLX_mesa", "_dri.so", "libLLVM"}) EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
}

TEST(PaintPath, ARepaintInPlaceKeepsEveryEdgeWithinTheSlack) {
  const pf::PaintRect ulo{1140, 600, 90, 90};
  const struct {
    pf::PaintRect now;
    bool in_place;
    const char* what;
  } cases[] = {
      {ulo, true, "the same"},
      {{1141, 599, 90, 91}, true, "breathing and drifting by a pixel"},
      {{1138, 602, 92, 88}, true, "two pixels on every edge"},
      {{1137, 600, 93, 90}, false, "three pixels on the left"},
      {{1140, 600, 90, 93}, false, "three pixels taller"},
      {{840, 470, 420, 230}, false, "a box shown beside it"},
      {{1100, 560, 90, 90}, false, "thrown"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::repaint_in_place(ulo, c.now, 2), c.in_place) << c.what;
}

TEST(PaintPath, UnionAndReachOfRepaints) {
  const pf::PaintRect a{100, 100, 60, 60};
  EXPECT_EQ(pf::paint_union(a, a), a);
  EXPECT_EQ(pf::paint_union(a, {90, 120, 20, 80}), (pf::PaintRect{90, 100, 70, 100}));
  EXPECT_EQ(pf::paint_union(a, {110, 110, 10, 10}), a);
  const struct {
    pf::PaintRect now;
    int reach;
  } cases[] = {
      {a, 0}, {{90, 90, 80, 80}, 0}, {{101, 100, 59, 60}, 1}, {{100, 100, 57, 60}, 3}, {{100, 104, 60, 56}, 4}, {{100, 100, 60, 55}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::reach_beyond(a, c.now), c.reach) << c.now.x << "," << c.now.y << " " << c.now.width << "x" << c.now.height;
}

// Each case is a run of repaints (or fresh stores) and the time by which the store should be
// fresh after each repaint.
TEST(StoreRefresh, FreshSoonAfterAChangeOfPlaceAndWhenTheDrawingWithdraws) {
  using R = pf::StoreRefresh;
  const pf::PaintRect ulo{1140, 600, 64, 64};
  const pf::PaintRect shrunk{1140, 600, 62, 64};  // two pixels off the right edge
  const pf::PaintRect box{840, 470, 420, 230};
  struct Step {
    pf::PaintRect rect;
    long t;
    long due;  // -1: the store started afresh here (rect unused)
    bool whole = false;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the same animation in place, settled: once a second",
       {{ulo, 0, R::kSettledMs}, {ulo, 16, R::kSettledMs}, {ulo, 990, R::kSettledMs}, {{}, 1000, -1}, {ulo, 1016, 1016 + R::kSettledMs}}},
      {"breathing by a pixel stays in place",
       {{ulo, 0, R::kSettledMs}, {{1141, 599, 63, 65}, 16, R::kSettledMs}, {ulo, 32, R::kSettledMs}}},
      {"withdrawn by two pixels, settled: now",
       {{ulo, 0, R::kSettledMs}, {{1140, 600, 63, 64}, 16, R::kSettledMs}, {shrunk, 32, 32}}},
      {"something appeared: a few frames later",
       {{ulo, 0, R::kSettledMs}, {box, 16, 16 + R::kSettleMs}}},
      {"a whole repaint without a new size counts as a change",
       {{ulo, 0, R::kSettledMs}, {{0, 0, 1280, 720}, 16, 16 + R::kSettleMs, true}}},
      {"after a change the bursts are refreshed sooner, and withdrawing waits for them",
       {{ulo, 0, R::kSettledMs}, {box, 16, 16 + R::kSettleMs}, {{}, 66, -1}, {ulo, 80, 80 + R::kBurstMs},
        {shrunk, 96, 80 + R::kBurstMs}, {{}, 380, -1}, {ulo, 16 + R::kLivelyMs - 1, 15 + R::kLivelyMs + R::kBurstMs}}},
      {"lively only so long after the change",
       {{ulo, 0, R::kSettledMs}, {box, 16, 16 + R::kSettleMs}, {{}, 66, -1}, {ulo, 16 + R::kLivelyMs, 16 + R::kLivelyMs + R::kSettledMs}}},
      {"the first repaint after a fresh store is not a change",
       {{ulo, 0, R::kSettledMs}, {{}, 500, -1}, {box, 516, 516 + R::kSettledMs}, {box, 532, 516 + R::kSettledMs}}},
  };
  for (const auto& c : cases) {
    R r;
    for (const auto& s : c.steps) {
      if (s.due < 0) {
        r.refreshed();
        continue;
      }
      EXPECT_EQ(r.repainted(s.rect, s.whole, s.t), s.due) << c.what << ", at " << s.t;
    }
  }
}

}  // namespace
