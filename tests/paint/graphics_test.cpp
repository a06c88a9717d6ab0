// The round window's paint path from the machine's GL renderer, the probe that finds it without
// loading GL here, and what counts as a repaint in the same place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/graphics.hpp"
#include "support/commands.hpp"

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

// Only a DRM node or one of NVIDIA's own lets a GL driver reach a card; without one the machine's
// GL is a software rasteriser, whatever it calls itself.
TEST(PaintPath, WithoutAGraphicsDeviceEveryRendererIsSoftware) {
  const std::pair<const char*, bool> entries[] = {
      {"dri", true},     {"nvidia0", true}, {"nvidiactl", true}, {"nvidia-modeset", true}, {"null", false},
      {"fb0", false},    {"drm", false},    {"shm", false},      {"", false},               {"dri0", false},
  };
  for (const auto& [entry, device] : entries) EXPECT_EQ(pf::names_graphics_device(entry), device) << entry;

  const struct {
    std::optional<std::string> renderer;
    const char* said;
  } cases[] = {
      {std::nullopt, "no GL"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", "\"llvmpipe (LLVM 15.0.6, 256 bits)\" is a software rasteriser"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "no graphics device for the GL renderer \"Mesa Intel(R) UHD Graphics 620 (KBL GT2)\""},
  };
  for (const auto& c : cases) {
    auto p = pf::paint_path_without_device(c.renderer);
    EXPECT_FALSE(p.accelerated) << c.said;
    EXPECT_NE(p.reason.find(c.said), std::string::npos) << p.reason;
    EXPECT_EQ(p.reason.rfind("painted in software: ", 0), 0u) << p.reason;
  }
}

// The choice that did not wait for the probe still logs what the probe found, once it answers, and
// leaves no child behind.
TEST(PaintPath, TheProbeBesideTheStartGivesTheReasonAndIsReaped) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  std::optional<std::string> renderer;
  {
    std::istringstream said(ulo_test::tool_output(ULO_PAINT_PROBE_CHILD));
    std::string line;
    while (std::getline(said, line))
      if (line.starts_with("renderer\t")) renderer = line.substr(9);
  }
  std::istringstream said(ulo_test::tool_output(std::string(ULO_PAINT_PROBE_CHILD) + " reason"));
  std::optional<std::string> reason;
  bool device = true, software = false, reaped = false;
  std::string line;
  while (std::getline(said, line)) {
    if (line == "device\tno") device = false;
    if (line == "path\tsoftware") software = true;
    if (line.starts_with("reason\t")) reason = line.substr(7);
    if (line == "children\tnone") reaped = true;
  }
  ASSERT_TRUE(reason) << "no reason was given";
  EXPECT_TRUE(reaped) << "the probe's child was left unreaped";
  if (device) {
    EXPECT_EQ(*reason, pf::choose_paint_path(renderer).reason);
    return;
  }
  EXPECT_TRUE(software);
  EXPECT_EQ(*reason, pf::paint_path_without_device(renderer).reason);
}

// The probe forks, so the program runs it before any thread; this test process has threads of
// its own (the tests' runtime), so a small program calls it the same way and says what it found
// and which GL libraries it holds afterwards.
TEST(PaintPath, ProbedInAChildThatKeepsGlOutOfThisProcess) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  std::istringstream said(ulo_test::tool_output(ULO_PAINT_PROBE_CHILD));
  std::optional<std::string> renderer;
  std::string line;
  while (std::getline(said, line)) {
    if (line.starts_with("renderer\t")) renderer = line.substr(9);
    if (line.starts_with("loaded\t")) ADD_FAILURE() << "the probing process holds " << line.substr(7);
  }
  ASSERT_TRUE(renderer) << "the display's GL renderer was not found";
  std::printf("GL renderer here: %s (%s)\n", renderer->c_str(), pf::choose_paint_path(renderer).reason.c_str());
}

// On the software path the program's own process holds no GL either once its web windows are
// up (WebKit would open an EGL display, and with it the driver and LLVM, as its context is made),
// and the page still loads: the web process gets the display it needs.
TEST(PaintPath, AWebWindowOnTheSoftwarePathLeavesGlOutOfThisProcess) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  std::istringstream said(ulo_test::tool_output(std::string(ULO_PAINT_PROBE_CHILD) + " window"));
  std::vector<std::string> loaded;
  bool window = false, accelerated = false;
  std::string line;
  while (std::getline(said, line)) {
    if (line == "path\taccelerated") accelerated = true;
    if (line.starts_with("loaded\t")) loaded.push_back(line.substr(7));
    if (line == "window\tloaded") window = true;
  }
  EXPECT_TRUE(window) << "the page did not load";
  if (accelerated) GTEST_SKIP() << "a graphics card: the accelerated path may use GL";
  for (const auto& l : loaded) ADD_FAILURE() << "the process with a web window holds " << l;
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

// What moves shifts its repaint's centre; what grows or shrinks about it (the bars, a wave, a
// box appearing around it, the breathing disc) does not.
TEST(PaintPath, ARepaintMovedWhenItsCentreShifts) {
  const pf::PaintRect ulo{1140, 600, 90, 90};
  const struct {
    pf::PaintRect now;
    bool moved;
    const char* what;
  } cases[] = {
      {ulo, false, "the same"},
      {{1141, 599, 89, 91}, false, "breathing by a pixel"},
      {{1139, 600, 91, 90}, false, "a pixel wider on the left: the centre half a pixel over"},
      {{1100, 560, 170, 170}, false, "the bars grown about it"},
      {{1142, 600, 90, 90}, true, "two pixels to the right"},
      {{1140, 597, 90, 92}, true, "up by a pixel and a half"},
      {{1100, 560, 90, 90}, true, "thrown"},
      {{340, 0, 1600, 520}, true, "a canvas placed anew, the old and the new place together"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::repaint_moved(ulo, c.now, 1), c.moved) << c.what;
}

// A figure that reached `reach` since the store was fresh and now paints `now`: the band it may
// have left, and whether a repaint stays within its square.
TEST(PaintPath, TheBandAShrinkingFigureLeavesBehind) {
  const pf::PaintRect reach{1150, 620, 64, 64};
  const struct {
    pf::PaintRect now;
    int band;
    const char* what;
  } cases[] = {
      {reach, 0, "the same"},
      {{1151, 621, 62, 62}, 1, "a pixel smaller on every side"},
      {{1150, 620, 61, 64}, 3, "three pixels narrower on the right"},
      {{1152, 620, 62, 64}, 2, "drifted two pixels right"},
      {{1148, 618, 68, 68}, 0, "grown"},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::stale_band(reach, c.now), c.band) << c.what;

  const pf::PaintRect a{10, 20, 30, 40}, b{35, 5, 10, 10};
  const pf::PaintRect u = pf::united(a, b);
  EXPECT_EQ(u.x, 10);
  EXPECT_EQ(u.y, 5);
  EXPECT_EQ(u.width, 35);
  EXPECT_EQ(u.height, 55);
  EXPECT_TRUE(pf::lies_within(a, u));
  EXPECT_TRUE(pf::lies_within(a, a));
  EXPECT_FALSE(pf::lies_within(u, a));
  EXPECT_FALSE(pf::lies_within({9, 20, 30, 40}, a));
  EXPECT_FALSE(pf::lies_within({10, 20, 30, 41}, a));
}

}  // namespace
