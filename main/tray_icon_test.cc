/*
 * Checks create_icon() by its size and by sample pixels at the corners, at the disc's four
 * extremes and just past them.
 */
#include <gtest/gtest.h>

#include "main/tray.h"

namespace korvana::tray {
namespace {

TEST(TrayIcon, PictureIsAWhiteDiscOnPurple) {
  Image img = create_icon();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.rgb.size(), 64u * 64u * 3u);
  auto px = [&](int x, int y) {
    const unsigned char* p = &img.rgb[(y * 64 + x) * 3];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  const std::vector<int> purple = {75, 0, 130}, white = {255, 255, 255};
  struct Case {
    int x, y;
    std::vector<int> colour;
  } cases[] = {
      {0, 0, purple},   {63, 0, purple},  {0, 63, purple},  {63, 63, purple}, {32, 32, white},
      {16, 32, white},  {48, 32, white},  {32, 16, white},  {32, 48, white},  {15, 32, purple},
      {49, 32, purple}, {32, 15, purple}, {32, 49, purple}, {18, 18, purple}, {22, 22, white},
  };
  // The edge counts as inside: x = 16 gives dx = -1 and a sum of exactly 1. On the diagonal, 22
  // gives 0.78 (white) and 18 gives 1.53 (purple).
  for (const auto& c : cases) EXPECT_EQ(px(c.x, c.y), c.colour) << c.x << "," << c.y;
}

}  // namespace
}  // namespace korvana::tray
