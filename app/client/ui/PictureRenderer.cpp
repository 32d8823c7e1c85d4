#include "app/client/ui/PictureRenderer.h"

#include <cmath>

namespace vzclient {

using namespace zuzoze;

namespace {

const char* vertexSource = R"(
attribute vec2 position;
attribute vec2 coord;
varying vec2 v;
void main() { v = coord; gl_Position = vec4(position, 0.0, 1.0); }
)";

// Limited-range Y'CbCr to R'G'B'. 10-bit samples sit in 16-bit words, so a
// sample of 1023 reads as 1023/65535: `range` brings it back to 0...1.
const char* yuvSource = R"(
varying vec2 v;
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform float range;
uniform int hdr;
vec3 pq(vec3 e) {
  vec3 p = pow(max(e, 0.0), vec3(1.0 / 78.84375));
  return pow(max(p - 0.8359375, 0.0) / (18.8515625 - 18.6875 * p), vec3(1.0 / 0.1593017578125)) * 10000.0 / 203.0;
}
void main() {
  float y = (texture2D(planeY, v).r * range - 0.0625) * 1.1643836;
  float cb = (texture2D(planeU, v).r * range - 0.5) * 1.1383929;
  float cr = (texture2D(planeV, v).r * range - 0.5) * 1.1383929;
  vec3 rgb;
  if (hdr == 0) {
    rgb = vec3(y + 1.5748 * cr, y - 0.1873 * cb - 0.4681 * cr, y + 1.8556 * cb);
  } else {
    vec3 e = vec3(y + 1.4746 * cr, y - 0.16455 * cb - 0.57135 * cr, y + 1.8814 * cb);
    vec3 lin = pq(clamp(e, 0.0, 1.0));
    lin = mat3(1.6605, -0.1246, -0.0182, -0.5876, 1.1329, -0.1006, -0.0728, -0.0083, 1.1187) * lin;
    lin = lin / (1.0 + lin);
    rgb = pow(clamp(lin * 1.6, 0.0, 1.0), vec3(1.0 / 2.2));
  }
  gl_FragColor = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

const char* rgbaSource = R"(
varying vec2 v;
uniform sampler2D image;
void main() { gl_FragColor = texture2D(image, v); }
)";

}  // namespace

PictureRenderer::PictureRenderer() = default;

PictureRenderer::~PictureRenderer() {
  if (ready_) glDeleteTextures(3, planes_.data());
}

bool PictureRenderer::initialize() {
  initializeOpenGLFunctions();
  bool ok = yuv_.addShaderFromSourceCode(QOpenGLShader::Vertex, vertexSource) &&
            yuv_.addShaderFromSourceCode(QOpenGLShader::Fragment, yuvSource) && yuv_.link() &&
            rgba_.addShaderFromSourceCode(QOpenGLShader::Vertex, vertexSource) &&
            rgba_.addShaderFromSourceCode(QOpenGLShader::Fragment, rgbaSource) && rgba_.link();
  if (!ok) return false;
  glGenTextures(3, planes_.data());
  for (auto t : planes_) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  ready_ = true;
  return true;
}

void PictureRenderer::upload(const std::shared_ptr<const DecodedPicture>& picture, bool highDynamicRange) {
  if (!ready_) return;
  if (!picture || picture->width <= 0 || picture->height <= 0) {
    width_ = height_ = 0;
    return;
  }
  const int bytes = picture->bytesPerSample();
  tenBit_ = bytes == 2;
  hdr_ = highDynamicRange && tenBit_;
  const GLenum internal = tenBit_ ? 0x822A /* GL_R16 */ : 0x8229 /* GL_R8 */;
  const GLenum type = tenBit_ ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  const GLenum red = 0x1903;  // GL_RED
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? picture->width : picture->chromaWidth();
    const int h = p == 0 ? picture->height : picture->chromaHeight();
    glBindTexture(GL_TEXTURE_2D, planes_[p]);
    glPixelStorei(0x0CF2 /* GL_UNPACK_ROW_LENGTH */, picture->strides[p] / bytes);
    if (planeSizes_[p] != std::pair{w, h} || planeFormat_ != internal) {
      glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal), w, h, 0, red, type, picture->planes[p]);
      planeSizes_[p] = {w, h};
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, red, type, picture->planes[p]);
    }
  }
  glPixelStorei(0x0CF2, 0);
  planeFormat_ = internal;
  width_ = picture->width;
  height_ = picture->height;
}

void PictureRenderer::quad(QOpenGLShaderProgram& program, const Rect& r, double scale, int pw, int ph) {
  // View points (top-down) to normalised device coordinates (bottom-up).
  auto nx = [&](double x) { return GLfloat(x * scale / pw * 2 - 1); };
  auto ny = [&](double y) { return GLfloat(1 - y * scale / ph * 2); };
  const GLfloat positions[] = {nx(r.minX()), ny(r.minY()), nx(r.maxX()), ny(r.minY()),
                               nx(r.minX()), ny(r.maxY()), nx(r.maxX()), ny(r.maxY())};
  static const GLfloat coords[] = {0, 0, 1, 0, 0, 1, 1, 1};
  program.enableAttributeArray("position");
  program.enableAttributeArray("coord");
  program.setAttributeArray("position", GL_FLOAT, positions, 2);
  program.setAttributeArray("coord", GL_FLOAT, coords, 2);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  program.disableAttributeArray("position");
  program.disableAttributeArray("coord");
}

void PictureRenderer::draw(const PictureScene& scene, int pw, int ph, double scale) {
  glViewport(0, 0, pw, ph);
  glDisable(GL_DEPTH_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (!ready_ || pw <= 0 || ph <= 0) return;
  if (width_ > 0 && scene.clip.width > 0 && scene.clip.height > 0) {
    Rect target = scene.picture;
    if (scene.fitPicture) {
      const double a = double(width_) / height_;
      const double h = std::min(scene.clip.height, scene.clip.width / a), w = a * h;
      target = {scene.clip.x + (scene.clip.width - w) / 2, scene.clip.y + (scene.clip.height - h) / 2, w, h};
    }
    const Rect& c = scene.clip;
    glEnable(GL_SCISSOR_TEST);
    const int x0 = int(std::floor(c.minX() * scale)), x1 = int(std::ceil(c.maxX() * scale));
    const int y0 = int(std::floor(c.minY() * scale)), y1 = int(std::ceil(c.maxY() * scale));
    glScissor(x0, ph - y1, x1 - x0, y1 - y0);
    yuv_.bind();
    for (int p = 0; p < 3; ++p) {
      glActiveTexture(GL_TEXTURE0 + p);
      glBindTexture(GL_TEXTURE_2D, planes_[p]);
    }
    yuv_.setUniformValue("planeY", 0);
    yuv_.setUniformValue("planeU", 1);
    yuv_.setUniformValue("planeV", 2);
    yuv_.setUniformValue("range", GLfloat(tenBit_ ? 65535.0 / 1023.0 : 1.0));
    yuv_.setUniformValue("hdr", hdr_ ? 1 : 0);
    quad(yuv_, target, scale, pw, ph);
    yuv_.release();
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_SCISSOR_TEST);
  }
  if (scene.cursor && !scene.cursor->image.isNull()) {
    if (!cursor_ || cursorKey_ != scene.cursor->key) {
      cursor_ = std::make_unique<QOpenGLTexture>(scene.cursor->image.convertToFormat(QImage::Format_RGBA8888));
      cursor_->setMinificationFilter(QOpenGLTexture::Linear);
      cursor_->setMagnificationFilter(QOpenGLTexture::Linear);
      cursor_->setWrapMode(QOpenGLTexture::ClampToEdge);
      cursorKey_ = scene.cursor->key;
    }
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    rgba_.bind();
    cursor_->bind(0);
    rgba_.setUniformValue("image", 0);
    quad(rgba_, scene.cursor->frame, scale, pw, ph);
    cursor_->release(0);
    rgba_.release();
    glDisable(GL_BLEND);
  }
}

}  // namespace vzclient
