// The client's display path per frame: upload of the decoded planes and the
// draw with the colour conversion in the shader, into a framebuffer of the
// picture's size, finished (glFinish) each frame. 1920x1080 and 3840x2160,
// 8-bit 4:2:0 and 10-bit 4:4:4; p50 and p99 in milliseconds. Runs on its own
// Xvfb (Mesa's llvmpipe) unless DISPLAY is set; a GPU does far better.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/client/ui/PictureRenderer.h"
#include "tests/app/client_gl/GLFixture.h"

using namespace zuzoze;

namespace {

struct GL {
  std::unique_ptr<vztest::XServer> x;
  std::unique_ptr<QGuiApplication> app;
  std::unique_ptr<QOffscreenSurface> surface;
  std::unique_ptr<QOpenGLContext> context;
};

GL& gl() {
  static GL g = [] {
    GL g;
    if (!std::getenv("DISPLAY")) g.x = std::make_unique<vztest::XServer>("1280x800x24");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "bench_display_path";
    static char* argv[] = {name, nullptr};
    g.app = std::make_unique<QGuiApplication>(argc, argv);
    g.context = std::make_unique<QOpenGLContext>();
    g.context->create();
    g.surface = std::make_unique<QOffscreenSurface>();
    g.surface->setFormat(g.context->format());
    g.surface->create();
    g.context->makeCurrent(g.surface.get());
    return g;
  }();
  return g;
}

void DisplayPath(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const auto format = PictureFormat(state.range(2));
  auto& g = gl();
  QOpenGLFramebufferObject target(width, height);
  target.bind();
  vzclient::PictureRenderer renderer;
  if (!renderer.initialize()) return state.SkipWithError("no OpenGL");
  const std::shared_ptr<const DecodedPicture> pictures[] = {
      vztest::halves(width, height, format, vztest::white, vztest::red),
      vztest::halves(width, height, format, vztest::red, vztest::white)};
  vzclient::PictureScene scene;
  scene.clip = scene.picture = {0, 0, double(width), double(height)};
  auto* f = g.context->functions();
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    renderer.upload(pictures[i++ % 2], false);
    renderer.draw(scene, width, height, 1.0);
    f->glFinish();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["fps_at_p99"] = 1000.0 / ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  target.release();
}

}  // namespace

BENCHMARK(DisplayPath)
    ->Args({1920, 1080, int(PictureFormat::yuv420p)})
    ->Args({3840, 2160, int(PictureFormat::yuv420p)})
    ->Args({1920, 1080, int(PictureFormat::yuv444p10)})
    ->Args({3840, 2160, int(PictureFormat::yuv444p10)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(120);
