#pragma once
// Box shadows as CSS draws them (`box-shadow: x y blur spread colour`, several with the first on
// top, outside the box only), painted by a see-through window under its page. Painted in
// software, WebKitGTK 2.50 lays each repaint of a transparent page over what its store held, so a
// shadow of the page's own darkens wherever something beside it repaints; one painted under the
// page is never in the page's store. The picture depends on the box's size, its corners and its
// shadows, never on where the box is: a box that moves keeps its picture.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/graphics.hpp"

namespace ulo::platform {

// One shadow of a box, in logical pixels: its offset, the blur (CSS's blur radius, a Gaussian of
// standard deviation blur / 2), the spread, and its colour (0..1 each, not premultiplied).
struct ShadowLayer {
  double x = 0, y = 0;
  double blur = 0;
  double spread = 0;
  double r = 0, g = 0, b = 0, a = 0;
  bool operator==(const ShadowLayer&) const = default;
};

// A box and its shadows as the page lays it out. Its top edge is given from the view's top, or
// its bottom edge from the view's bottom (a box the page anchors there keeps its place on the
// screen when the view's height changes, and so does its shadow). The shadows show with the box's
// own opacity, as CSS draws a box's shadow with its box: a box fading in or out changes only
// that, and keeps its picture.
struct BoxShadow {
  double x = 0;
  std::optional<double> top;
  std::optional<double> bottom;
  double width = 0, height = 0;
  double radius = 0;                // of the box's corners
  std::vector<ShadowLayer> layers;  // the first on top
  double opacity = 1;               // the box's, 0..1
  bool operator==(const BoxShadow&) const = default;
};

// The box's pixels in a view `view_height` high: its edges rounded to whole pixels, as the page's
// boxes are painted.
PaintRect box_pixels(const BoxShadow& box, int view_height);

// A box's shadows, painted: premultiplied ARGB pixels (cairo's ARGB32, one 32-bit word each, row
// after row), and where the picture's top-left corner lies from the box's.
struct ShadowPicture {
  int x = 0, y = 0;
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

// The shadows of a box `width` x `height` with corners of `radius`. Under the box itself nothing
// but a pixel's width along its edge is painted: the page's box covers it (CSS cuts outer shadows
// at the box's edge; the pixel keeps a seam from showing where the box's own edge is rounded to
// the other pixel).
ShadowPicture paint_box_shadow(int width, int height, double radius, const std::vector<ShadowLayer>& layers);

// Where the shadows of `box` paint in a view `view_height` high (the bounds of its picture).
PaintRect shadow_bounds(const BoxShadow& box, int view_height);

}  // namespace ulo::platform
