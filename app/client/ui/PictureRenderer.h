#pragma once
// Draws one session's picture with OpenGL: the decoded Y, Cb and Cr planes go
// up as single-channel textures (8 or 16 bits, 4:2:0 or 4:4:4) and the colour
// conversion runs in the fragment shader (BT.709, or BT.2020 with PQ/HLG
// brought into the SDR range for HDR streams); the host's cursor is a textured
// quad over it. No colour conversion on the CPU.
//
// Threads: the thread of the current GL context; make the context current
// before every call, also before destruction.
#include <QImage>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "kit/input/Geometry.h"
#include "kit/media/VideoDecoding.h"

namespace vzclient {

// What the view shows, in view points (top-down).
struct PictureScene {
  zuzoze::Rect clip;     // the letter-box rectangle; nothing is drawn outside it
  zuzoze::Rect picture;  // where the whole streamed picture goes (larger than clip when magnified)
  bool fitPicture = false;  // before a stream is described: fit the picture's own shape into clip
  struct Cursor {
    QImage image;
    qint64 key = 0;  // the image's cache key
    zuzoze::Rect frame;
  };
  std::optional<Cursor> cursor;
};

class PictureRenderer : protected QOpenGLFunctions {
 public:
  PictureRenderer();
  ~PictureRenderer();
  PictureRenderer(const PictureRenderer&) = delete;
  PictureRenderer& operator=(const PictureRenderer&) = delete;

  // Once, with the context current.
  bool initialize();
  // Uploads the planes of a picture (nothing: forget the picture).
  void upload(const std::shared_ptr<const zuzoze::DecodedPicture>& picture, bool highDynamicRange);
  // Draws into the current framebuffer of `pixelWidth` x `pixelHeight`, `scale` pixels per point.
  void draw(const PictureScene& scene, int pixelWidth, int pixelHeight, double scale);
  bool hasPicture() const { return width_ > 0; }

 private:
  void quad(QOpenGLShaderProgram& program, const zuzoze::Rect& r, double scale, int pixelWidth, int pixelHeight);

  QOpenGLShaderProgram yuv_;
  QOpenGLShaderProgram rgba_;
  std::array<GLuint, 3> planes_{};
  std::array<std::pair<int, int>, 3> planeSizes_{};
  GLenum planeFormat_ = 0;
  int width_ = 0, height_ = 0;
  bool tenBit_ = false;
  bool hdr_ = false;
  std::unique_ptr<QOpenGLTexture> cursor_;
  qint64 cursorKey_ = 0;
  bool ready_ = false;
};

}  // namespace vzclient
