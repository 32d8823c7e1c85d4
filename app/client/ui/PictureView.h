#pragma once
// The surface that shows a session's picture and the host's cursor. On a real
// display it is an OpenGL widget drawing from the session's display layer
// (PictureRenderer); on the offscreen platform, which has no OpenGL, a plain
// black widget that draws only the cursor.
//
// Threads: main thread; the display layer's notice arrives on the decode
// thread and only schedules a repaint.
#include <QOpenGLWidget>
#include <QWidget>
#include <atomic>
#include <memory>

#include "app/client/ui/PictureRenderer.h"
#include "kit/media/DisplayLayer.h"

namespace vzclient {

class PictureSurface {
 public:
  virtual ~PictureSurface() = default;
  virtual QWidget* widget() = 0;
  virtual void setScene(const PictureScene& scene) = 0;
  virtual const PictureScene& scene() const = 0;
  // The view as drawn, for snapshots and tests.
  virtual QImage snapshot() = 0;
  // Pictures drawn since it was made.
  virtual std::int64_t framesDrawn() const = 0;

  // The OpenGL surface where the platform offers OpenGL, else the plain one.
  static std::unique_ptr<PictureSurface> make(std::shared_ptr<zuzoze::DisplayLayer> layer, QWidget* parent);
};

class GLPictureView : public QOpenGLWidget, public PictureSurface {
  Q_OBJECT
 public:
  GLPictureView(std::shared_ptr<zuzoze::DisplayLayer> layer, QWidget* parent);
  ~GLPictureView() override;

  QWidget* widget() override { return this; }
  void setScene(const PictureScene& scene) override;
  const PictureScene& scene() const override { return scene_; }
  QImage snapshot() override { return grabFramebuffer(); }
  std::int64_t framesDrawn() const override { return framesDrawn_; }

 protected:
  void initializeGL() override;
  void paintGL() override;

 private:
  std::shared_ptr<zuzoze::DisplayLayer> layer_;
  std::unique_ptr<PictureRenderer> renderer_;
  PictureScene scene_;
  std::uint64_t uploaded_ = ~std::uint64_t{0};
  std::shared_ptr<std::atomic<bool>> repaintAsked_ = std::make_shared<std::atomic<bool>>(false);
  std::int64_t framesDrawn_ = 0;
};

class PlainPictureView : public QWidget, public PictureSurface {
  Q_OBJECT
 public:
  explicit PlainPictureView(QWidget* parent);
  QWidget* widget() override { return this; }
  void setScene(const PictureScene& scene) override;
  const PictureScene& scene() const override { return scene_; }
  QImage snapshot() override { return grab().toImage(); }
  std::int64_t framesDrawn() const override { return 0; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  PictureScene scene_;
};

// The picture dimmed, with the connection problem's words in its middle, over a session view;
// input goes through it to the view.
QWidget* makeProblemMark(QWidget* parent);

}  // namespace vzclient
