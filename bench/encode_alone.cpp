// The host's encoder alone on synthetic 1080p pictures, built from the encoder's own sources
// with x265 and swscale and nothing else: valgrind stops at libhwy's instructions, which every
// program linking libavcodec loads, so this is the one that callgrind can count.
//   encode_alone CONTENT [PICTURES [WORKERS [X265-SWITCH VALUE]...]]
// CONTENT: typing (a still desktop, a character more each picture), still (nothing changes),
// scroll (a terminal over the desktop scrolling a row each picture), noise (random bitmaps).
// Prints the CPU per picture of the conversion and of the encode (this process, all threads)
// and the bits, after ten pictures left out; one picture every 120 ms for the rate control.
// Instructions per picture: two runs under `valgrind --tool=callgrind` with N and 3N pictures,
// the difference divided by 2N (callgrind_annotate --inclusive=yes splits it by function).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/HevcEncoder.h"
#include "tests/platform/DesktopPictures.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string content = argc > 1 ? argv[1] : "typing";
  const int pictures = argc > 2 ? std::atoi(argv[2]) : 60, skipped = 10;
  const int w = 1920, h = 1080;
  if (content != "typing" && content != "still" && content != "scroll" && content != "noise") {
    std::fprintf(stderr, "unknown content %s (typing, still, scroll, noise)\n", content.c_str());
    return 2;
  }
  platform::HevcConfig config;
  config.width = w, config.height = h, config.fps = 60, config.bitrate = 4'000'000;
  config.threads = argc > 3 ? std::atoi(argv[3]) : 1;
  for (int i = 4; i + 1 < argc; i += 2) config.tuning.emplace_back(argv[i], argv[i + 1]);
  std::string error;
  auto encoder = platform::HevcEncoder::make(config, error);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto pool = platform::PixelBufferPool::make(w, h, platform::PixelFormat::bgra8);
  auto desktop = pool->take();
  vztest::drawDesktop(*desktop, 0, 18);
  double converting = 0, encoding = 0;
  std::int64_t bits = 0;
  std::vector<platform::HevcOutput> out;
  for (int n = 0; n < skipped + pictures; ++n) {
    auto picture = pool->take();
    if (content == "scroll") vztest::drawDesktop(*picture, n, 18);
    else if (content == "noise") vztest::drawNoise(*picture, n);
    else std::memcpy(picture->data(), desktop->data(), desktop->stride() * std::size_t(h));
    if (content == "typing") vztest::type(*picture, n % 80, 300, 400);
    const double start = cpuSeconds();
    const auto input = encoder->convert(*picture);
    const double converted = cpuSeconds();
    out.clear();
    if (!input || !encoder->encode(*input, 7'000'000'000 + std::int64_t(n) * 120'000, false, out)) {
      std::fprintf(stderr, "encoding failed (%d)\n", encoder->lastStatus());
      return 1;
    }
    if (n < skipped) continue;
    converting += converted - start, encoding += cpuSeconds() - converted;
    for (const auto& o : out) bits += std::int64_t(o.accessUnit.size()) * 8;
  }
  std::printf("%s: conversion %.2f ms, encode %.2f ms of CPU, %.1f kbit per picture (%s)\n", content.c_str(),
              1e3 * converting / pictures, 1e3 * encoding / pictures, double(bits) / 1e3 / pictures,
              encoder->describe().c_str());
}
