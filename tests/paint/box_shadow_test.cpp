// The boxes' shadows as the round window paints them: the picture against a plain Gaussian blur
// of the shape summed pixel by pixel, the box itself left clear, and where a box and its shadows
// lie in the view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/box_shadow.hpp"

namespace pf = ulo::platform;

namespace {

double alpha_of(std::uint32_t px) { return (px >> 24) / 255.0; }

// The shadows of a box w x h (corners `radius`) at the picture's pixel (i, j), summed the long
// way: the shape sampled 4 x 4 per pixel and blurred by a sampled Gaussian, the layers laid from
// the last up; the box's own pixels are not asked for.
double brute_alpha(const pf::ShadowPicture& pic, int w, int h, double radius,
                   const std::vector<pf::ShadowLayer>& layers, int i, int j) {
  const double px = pic.x + i + 0.5, py = pic.y + j + 0.5;
  double a = 0;
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const auto& s = *it;
    const double sigma = s.blur / 2;
    const double L = s.x - s.spread, R = s.x + w + s.spread, T = s.y - s.spread, B = s.y + h + s.spread;
    const double rr = std::min({radius > 0 ? radius + s.spread : 0.0, (R - L) / 2, (B - T) / 2});
    double m = 0, wsum = 0;
    constexpr double step = 0.25;
    const double reach = 4 * sigma;
    for (double v = py - reach; v < py + reach; v += step)
      for (double u = px - reach; u < px + reach; u += step) {
        const double cu = u + step / 2, cv = v + step / 2;
        const double g = std::exp(-((cu - px) * (cu - px) + (cv - py) * (cv - py)) / (2 * sigma * sigma));
        wsum += g;
        if (cu < L || cu >= R || cv < T || cv >= B) continue;
        const double qx = std::clamp(cu, L + rr, R - rr), qy = std::clamp(cv, T + rr, B - rr);
        if ((cu - qx) * (cu - qx) + (cv - qy) * (cv - qy) <= rr * rr) m += g;
      }
    const double am = s.a * m / wsum;
    a = am + a * (1 - am);
  }
  return a;
}

pf::ShadowLayer layer(double x, double y, double blur, double spread, double alpha) {
  return pf::ShadowLayer{x, y, blur, spread, 0, 0, 0, alpha};
}

TEST(BoxShadow, ThePictureIsTheShapeBlurredAsCssDrawsIt) {
  struct Case {
    std::string what;
    int w, h;
    double radius;
    std::vector<pf::ShadowLayer> layers;
  } cases[] = {
      {"sharp corners", 40, 24, 0, {layer(0, 6, 12, 0, 0.6)}},
      {"rounded, offset up and left", 36, 30, 8, {layer(-4, -5, 10, 0, 0.8)}},
      {"a spread that grows the shape", 30, 20, 6, {layer(3, 4, 8, 3, 0.5)}},
      {"a spread that shrinks it", 40, 30, 10, {layer(0, 8, 12, -4, 0.7)}},
      {"two shadows, the first on top", 44, 26, 9, {layer(0, 9, 16, 0, 0.35), layer(0, 1, 4, 0, 0.2)}},
  };
  for (const auto& c : cases) {
    const auto pic = pf::paint_box_shadow(c.w, c.h, c.radius, c.layers);
    ASSERT_EQ(pic.pixels.size(), static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.height)) << c.what;
    double worst = 0;
    int wi = 0, wj = 0;
    for (int j = 0; j < pic.height; j += 3)
      for (int i = 0; i < pic.width; i += 3) {
        const int bx = pic.x + i, by = pic.y + j;
        if (bx >= 0 && bx < c.w && by >= 0 && by < c.h) continue;  // the box's own pixels
        const double got = alpha_of(pic.pixels[static_cast<std::size_t>(j * pic.width + i)]);
        const double err = std::abs(got - brute_alpha(pic, c.w, c.h, c.radius, c.layers, i, j));
        if (err > worst) {
          worst = err;
          wi = bx;
          wj = by;
        }
      }
    EXPECT_LT(worst, 2.5 / 255) << c.what << ": worst at " << wi << "," << wj;
  }
}

TEST(BoxShadow, TheBoxItselfIsLeftClearButAlongItsEdge) {
  const std::vector<pf::ShadowLayer> layers = {layer(0, 18, 44, 0, 0.35), layer(0, 2, 6, 0, 0.2)};
  const int w = 120, h = 60;
  const auto pic = pf::paint_box_shadow(w, h, 14, layers);
  auto at = [&](int x, int y) { return pic.pixels[static_cast<std::size_t>((y - pic.y) * pic.width + (x - pic.x))]; };
  for (int y = 2; y < h - 2; ++y)
    for (int x = 2; x < w - 2; ++x) {
      // The corners' curve: inside it the box covers, outside it the shadow shows.
      const double cx = std::clamp(x + 0.5, 14.0, w - 14.0), cy = std::clamp(y + 0.5, 14.0, h - 14.0);
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > 12) continue;
      ASSERT_EQ(at(x, y), 0u) << x << "," << y;
    }
  // A pixel's width under the bottom edge, and right below it the shadow itself.
  EXPECT_GT(alpha_of(at(w / 2, h - 1)), 0.1);
  EXPECT_NEAR(alpha_of(at(w / 2, h)), alpha_of(at(w / 2, h - 1)), 0.03);
  // Premultiplied: no colour part above the alpha.
  for (std::uint32_t px : pic.pixels)
    for (int shift : {0, 8, 16}) ASSERT_LE((px >> shift) & 0xff, px >> 24);
}

TEST(BoxShadow, WhereTheBoxAndItsShadowsLie) {
  pf::BoxShadow top;
  top.x = 289.6;
  top.top = 145.4;
  top.width = 420;
  top.height = 71.7;
  top.layers = {layer(0, 18, 44, 0, 0.35)};
  // Edges rounded as the page's boxes are painted; a box placed from the top ignores the height.
  for (int vh : {720, 721}) {
    const auto r = pf::box_pixels(top, vh);
    EXPECT_EQ(r.x, 290);
    EXPECT_EQ(r.y, 145);
    EXPECT_EQ(r.width, 420);
    EXPECT_EQ(r.height, 72);
  }
  // One placed from the bottom goes with the view's bottom edge.
  pf::BoxShadow low = top;
  low.top.reset();
  low.bottom = 16;
  EXPECT_EQ(pf::box_pixels(low, 720).y, 720 - 16 - 72);
  EXPECT_EQ(pf::box_pixels(low, 721).y, 721 - 16 - 72);
  EXPECT_EQ(pf::box_pixels(low, 721).height, 72);
  // The shadow's bounds: three standard deviations (22 px) about the offset shape.
  const auto b = pf::shadow_bounds(top, 720);
  EXPECT_EQ(b.x, 290 - 66);
  EXPECT_EQ(b.y, 145 - 48);
  EXPECT_EQ(b.width, 420 + 132);
  EXPECT_EQ(b.height, 72 + 48 + 84);
  const auto pic = pf::paint_box_shadow(420, 72, 0, top.layers);
  EXPECT_EQ(pic.x, b.x - 290);
  EXPECT_EQ(pic.y, b.y - 145);
  EXPECT_EQ(pic.width, b.width);
  EXPECT_EQ(pic.height, b.height);
  // A box of no size casts nothing.
  EXPECT_TRUE(pf::paint_box_shadow(0, 40, 4, top.layers).pixels.empty());
}

}  // namespace
