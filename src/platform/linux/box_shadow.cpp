// Box shadows painted as CSS draws them, apart from the toolkit.
//
// A shadow is the box's shape (grown by the spread, moved by the offset) blurred by a Gaussian.
// Each row of a rounded rectangle is one interval, so the blur across a row is exact (two error
// functions); down the columns the straight middle of the shape is exact too, and only its
// rounded top and bottom bands are summed in half-pixel slices.
#include "platform/box_shadow.hpp"

#include <algorithm>
#include <cmath>

namespace ulo::platform {

namespace {

// How far a blur reaches, in standard deviations: beyond it less than a 700th of the colour is left.
constexpr double kReach = 3.0;
// A blur of 0 is a hard edge: painted as a blur too narrow to see.
constexpr double kHardSigma = 0.25;
constexpr double kSlice = 0.5;
// How far the shadow goes on under the box's edge.
constexpr int kUnderEdge = 1;

double sigma_of(const ShadowLayer& l) { return std::max(l.blur / 2.0, kHardSigma); }

double phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

struct Margins {
  int left = 0, top = 0, right = 0, bottom = 0;
};

Margins margins(const std::vector<ShadowLayer>& layers) {
  double l = 0, t = 0, r = 0, b = 0;
  for (const auto& s : layers) {
    if (!(s.a > 0)) continue;
    const double e = kReach * sigma_of(s) + s.spread;
    l = std::max(l, e - s.x);
    r = std::max(r, e + s.x);
    t = std::max(t, e - s.y);
    b = std::max(b, e + s.y);
  }
  return {static_cast<int>(std::ceil(l)), static_cast<int>(std::ceil(t)), static_cast<int>(std::ceil(r)),
          static_cast<int>(std::ceil(b))};
}

// How far a rounded rectangle's row at depth `d` into a corner band of radius `rr` starts inside
// its straight edge.
double corner_inset(double rr, double d) {
  if (d <= 0) return 0;
  if (d >= rr) return rr;
  return rr - std::sqrt(rr * rr - d * d);
}

// The blurred shape of one shadow, one value per pixel of a picture whose top-left pixel lies at
// (x0, y0) from the box's top-left.
void blur_shape(const ShadowLayer& s, int w, int h, double radius, int x0, int y0, int pw, int ph,
                std::vector<float>& out) {
  const double sigma = sigma_of(s);
  const double L = s.x - s.spread, R = s.x + w + s.spread;
  const double T = s.y - s.spread, B = s.y + h + s.spread;
  std::fill(out.begin(), out.end(), 0.0f);
  if (!(R > L) || !(B > T)) return;
  double rr = radius > 0 ? std::max(0.0, radius + s.spread) : 0.0;
  rr = std::min({rr, (R - L) / 2, (B - T) / 2});

  std::vector<double> xc(static_cast<std::size_t>(pw)), yc(static_cast<std::size_t>(ph));
  for (int i = 0; i < pw; ++i) xc[static_cast<std::size_t>(i)] = x0 + i + 0.5;
  for (int j = 0; j < ph; ++j) yc[static_cast<std::size_t>(j)] = y0 + j + 0.5;
  auto across = [&](double a, double b, std::vector<double>& row) {
    for (int i = 0; i < pw; ++i) {
      const double x = xc[static_cast<std::size_t>(i)];
      row[static_cast<std::size_t>(i)] = phi((b - x) / sigma) - phi((a - x) / sigma);
    }
  };
  auto down = [&](double v0, double v1, std::vector<double>& col) {
    for (int j = 0; j < ph; ++j) {
      const double y = yc[static_cast<std::size_t>(j)];
      col[static_cast<std::size_t>(j)] = phi((v1 - y) / sigma) - phi((v0 - y) / sigma);
    }
  };
  std::vector<double> row(static_cast<std::size_t>(pw)), col(static_cast<std::size_t>(ph));
  auto add = [&] {
    for (int j = 0; j < ph; ++j) {
      const double c = col[static_cast<std::size_t>(j)];
      if (c < 1e-7) continue;
      float* o = &out[static_cast<std::size_t>(j) * static_cast<std::size_t>(pw)];
      for (int i = 0; i < pw; ++i) o[i] += static_cast<float>(c * row[static_cast<std::size_t>(i)]);
    }
  };
  // The straight middle, then the rounded bands above and below it in slices.
  if (B - rr > T + rr) {
    across(L, R, row);
    down(T + rr, B - rr, col);
    add();
  }
  if (rr > 0) {
    const int n = static_cast<int>(std::ceil(rr / kSlice));
    const double dv = rr / n;
    for (int k = 0; k < n; ++k) {
      const double inset = corner_inset(rr, rr - (k + 0.5) * dv);
      across(L + inset, R - inset, row);
      down(T + k * dv, T + (k + 1) * dv, col);
      add();
      down(B - (k + 1) * dv, B - k * dv, col);
      add();
    }
  }
}

// How much of the pixel whose top-left corner is (u, v) the box covers, the box drawn in by
// kUnderEdge on every side.
double box_cover(double u, double v, int w, int h, double radius) {
  const double L = kUnderEdge, T = kUnderEdge, R = w - kUnderEdge, B = h - kUnderEdge;
  if (!(R > L) || !(B > T)) return 0;
  if (u + 1 <= L || u >= R || v + 1 <= T || v >= B) return 0;
  const double rr = std::clamp(radius - kUnderEdge, 0.0, std::min((R - L) / 2, (B - T) / 2));
  const bool corner_x = u < L + rr || u + 1 > R - rr;
  const bool corner_y = v < T + rr || v + 1 > B - rr;
  if (!(corner_x && corner_y)) return 1;
  constexpr int kSub = 4;
  int in = 0;
  for (int a = 0; a < kSub; ++a)
    for (int b = 0; b < kSub; ++b) {
      const double x = u + (a + 0.5) / kSub, y = v + (b + 0.5) / kSub;
      if (x < L || x >= R || y < T || y >= B) continue;
      const double cx = std::clamp(x, L + rr, R - rr), cy = std::clamp(y, T + rr, B - rr);
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= rr * rr) ++in;
    }
  return static_cast<double>(in) / (kSub * kSub);
}

std::uint32_t pack(double r, double g, double b, double a) {
  auto byte = [](double v, double cap) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, cap) * 255.0));
  };
  const std::uint32_t A = byte(a, 1.0);
  auto under = [A](std::uint32_t c) { return std::min(c, A); };
  return A << 24 | under(byte(r, 1.0)) << 16 | under(byte(g, 1.0)) << 8 | under(byte(b, 1.0));
}

}  // namespace

PaintRect box_pixels(const BoxShadow& box, int view_height) {
  const int x0 = static_cast<int>(std::lround(box.x));
  const int x1 = static_cast<int>(std::lround(box.x + box.width));
  int y0 = 0, y1 = 0;
  if (box.top) {
    y0 = static_cast<int>(std::lround(*box.top));
    y1 = static_cast<int>(std::lround(*box.top + box.height));
  } else {
    const double edge = view_height - box.bottom.value_or(0.0);
    y0 = static_cast<int>(std::lround(edge - box.height));
    y1 = static_cast<int>(std::lround(edge));
  }
  return PaintRect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

ShadowPicture paint_box_shadow(int width, int height, double radius, const std::vector<ShadowLayer>& layers) {
  ShadowPicture pic;
  const Margins m = margins(layers);
  pic.x = -m.left;
  pic.y = -m.top;
  pic.width = width + m.left + m.right;
  pic.height = height + m.top + m.bottom;
  if (width <= 0 || height <= 0 || pic.width <= 0 || pic.height <= 0) return ShadowPicture{};
  const auto n = static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.height);
  // Premultiplied colour, laid from the last shadow up to the first.
  std::vector<float> acc(n * 4, 0.0f), mask(n);
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const ShadowLayer& s = *it;
    if (!(s.a > 0)) continue;
    blur_shape(s, width, height, radius, pic.x, pic.y, pic.width, pic.height, mask);
    for (std::size_t p = 0; p < n; ++p) {
      const float am = static_cast<float>(std::clamp(s.a, 0.0, 1.0)) * std::clamp(mask[p], 0.0f, 1.0f);
      float* c = &acc[p * 4];
      c[0] = static_cast<float>(s.r) * am + c[0] * (1 - am);
      c[1] = static_cast<float>(s.g) * am + c[1] * (1 - am);
      c[2] = static_cast<float>(s.b) * am + c[2] * (1 - am);
      c[3] = am + c[3] * (1 - am);
    }
  }
  pic.pixels.resize(n);
  for (int j = 0; j < pic.height; ++j)
    for (int i = 0; i < pic.width; ++i) {
      const std::size_t p =
          static_cast<std::size_t>(j) * static_cast<std::size_t>(pic.width) + static_cast<std::size_t>(i);
      const double keep = 1.0 - box_cover(pic.x + i, pic.y + j, width, height, radius);
      const float* c = &acc[p * 4];
      pic.pixels[p] = pack(double{c[0]} * keep, double{c[1]} * keep, double{c[2]} * keep, double{c[3]} * keep);
    }
  return pic;
}

PaintRect shadow_bounds(const BoxShadow& box, int view_height) {
  const PaintRect at = box_pixels(box, view_height);
  if (at.width <= 0 || at.height <= 0) return PaintRect{at.x, at.y, 0, 0};
  const Margins m = margins(box.layers);
  return PaintRect{at.x - m.left, at.y - m.top, at.width + m.left + m.right, at.height + m.top + m.bottom};
}

}  // namespace ulo::platform
