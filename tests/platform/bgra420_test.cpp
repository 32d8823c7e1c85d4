// BGRA to 4:2:0: BT.709 video-range values, chroma as the mean of each 2x2 block, odd edges,
// and bands converted apart giving the same picture as one pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/Bgra420.h"

namespace {

struct Picture {
  int width, height;
  std::vector<std::uint8_t> bgra, y, cb, cr;
  Picture(int w, int h)
      : width(w), height(h), bgra(std::size_t(w) * h * 4), y(std::size_t(w) * h), cb(std::size_t((w + 1) / 2) * ((h + 1) / 2)),
        cr(cb.size()) {}
  void set(int x, int row, int r, int g, int b) {
    auto* p = &bgra[(std::size_t(row) * width + x) * 4];
    p[0] = std::uint8_t(b), p[1] = std::uint8_t(g), p[2] = std::uint8_t(r), p[3] = 255;
  }
  void convert(int from, int to) {
    platform::bgraTo420(bgra.data(), std::size_t(width) * 4, width, height, from, to,
                        {y.data(), cb.data(), cr.data(), width, (width + 1) / 2, (width + 1) / 2});
  }
};

}  // namespace

TEST(Bgra420, GivesBt709VideoRangeValues) {
  struct Case {
    int r, g, b, y, cb, cr;
  };
  for (const Case c : {Case{0, 0, 0, 16, 128, 128}, {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
                       {255, 0, 0, 63, 102, 240}, {0, 255, 0, 173, 42, 26}, {0, 0, 255, 32, 240, 118}}) {
    // Wide enough for the vectorised loop as well as its tail.
    Picture p(70, 2);
    for (int x = 0; x < 70; ++x)
      for (int row = 0; row < 2; ++row) p.set(x, row, c.r, c.g, c.b);
    p.convert(0, 2);
    for (int x : {0, 69}) EXPECT_EQ(p.y[std::size_t(x)], c.y) << c.r << "," << c.g << "," << c.b;
    for (int x : {0, 34}) {
      EXPECT_EQ(p.cb[std::size_t(x)], c.cb) << c.r << "," << c.g << "," << c.b;
      EXPECT_EQ(p.cr[std::size_t(x)], c.cr) << c.r << "," << c.g << "," << c.b;
    }
  }
}

TEST(Bgra420, ChromaIsTheMeanOfItsBlockAndOddEdgesUseWhatTheyHave) {
  // 3x3: a red and blue block, a red right-hand column, a blue last row, a black corner.
  Picture p(3, 3);
  p.set(0, 0, 255, 0, 0), p.set(1, 0, 0, 0, 255), p.set(0, 1, 0, 0, 255), p.set(1, 1, 255, 0, 0);
  p.set(2, 0, 255, 0, 0), p.set(2, 1, 255, 0, 0);
  p.set(0, 2, 0, 0, 255), p.set(1, 2, 0, 0, 255);
  p.convert(0, 3);
  EXPECT_EQ(p.y[0], 63);
  EXPECT_EQ(p.y[1], 32);
  // Half red, half blue: the mean of their chroma.
  EXPECT_EQ(p.cb[0], 171);
  EXPECT_EQ(p.cr[0], 179);
  EXPECT_EQ(p.cb[1], 102);  // the red column alone
  EXPECT_EQ(p.cr[1], 240);
  EXPECT_EQ(p.cb[2], 240);  // the blue row alone
  EXPECT_EQ(p.y[8], 16);
  EXPECT_EQ(p.cb[3], 128);
}

TEST(Bgra420, BandsConvertedApartMatchOnePass) {
  Picture whole(101, 37), bands(101, 37);
  std::mt19937 rng(3);
  for (auto& b : whole.bgra) b = std::uint8_t(rng());
  bands.bgra = whole.bgra;
  whole.convert(0, 37);
  bands.convert(0, 10), bands.convert(10, 24), bands.convert(24, 37);
  EXPECT_EQ(whole.y, bands.y);
  EXPECT_EQ(whole.cb, bands.cb);
  EXPECT_EQ(whole.cr, bands.cr);
}
