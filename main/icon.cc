// The tray icon's picture, drawn in memory.
#include "main/tray.h"

namespace korvana::tray {

Image create_icon() {
  Image img;
  img.width = img.height = 64;
  img.rgb.resize(64 * 64 * 3);
  // The ellipse of the bounding box (x0, y0)-(x1, y1), both corners included:
  // centre (32, 32), radii 16.
  const double x0 = 16, y0 = 16, x1 = 48, y1 = 48;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      double dx = (x - cx) / rx, dy = (y - cy) / ry;
      bool inside = dx * dx + dy * dy <= 1.0;
      unsigned char* p = &img.rgb[(y * 64 + x) * 3];
      p[0] = inside ? 255 : 75;
      p[1] = inside ? 255 : 0;
      p[2] = inside ? 255 : 130;
    }
  }
  return img;
}

}  // namespace korvana::tray
