#include "app/client/ui/PictureView.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPointer>

#include "app/QueuedWork.h"
#include "app/client/session/SessionTicker.h"

namespace vzclient {

std::unique_ptr<PictureSurface> PictureSurface::make(std::shared_ptr<zuzoze::DisplayLayer> layer, QWidget* parent) {
  if (QGuiApplication::platformName() == "offscreen" || QGuiApplication::platformName() == "minimal")
    return std::make_unique<PlainPictureView>(parent);
  return std::make_unique<GLPictureView>(std::move(layer), parent);
}

GLPictureView::GLPictureView(std::shared_ptr<zuzoze::DisplayLayer> layer, QWidget* parent)
    : QOpenGLWidget(parent), layer_(std::move(layer)) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  if (layer_) {
    // Decode thread: ask for one repaint at a time; the paint takes the newest picture.
    QPointer<GLPictureView> self(this);
    auto asked = repaintAsked_;
    layer_->setObserver([self, asked] {
      if (asked->exchange(true)) return;
      vzapp::queueOnAppThread([self, asked] {
        asked->store(false);
        if (self) self->update();
      });
    });
  }
}

GLPictureView::~GLPictureView() {
  if (layer_) layer_->setObserver(nullptr);
  makeCurrent();
  renderer_.reset();
  doneCurrent();
}

void GLPictureView::setScene(const PictureScene& scene) {
  scene_ = scene;
  update();
}

void GLPictureView::initializeGL() {
  renderer_ = std::make_unique<PictureRenderer>();
  if (!renderer_->initialize()) renderer_.reset();
}

void GLPictureView::paintGL() {
  if (!renderer_) return;
  if (layer_) {
    std::uint64_t generation = 0;
    auto picture = layer_->take(&generation);
    if (generation != uploaded_) {
      renderer_->upload(picture, layer_->highDynamicRange());
      uploaded_ = generation;
      if (picture) ++framesDrawn_;
    }
  }
  const double scale = devicePixelRatioF();
  renderer_->draw(scene_, int(width() * scale), int(height() * scale), scale);
  // Nothing can be decoded: say so rather than show a black picture.
  if (auto failure = layer_ ? layer_->failure() : std::nullopt) {
    QPainter p(this);
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, QString::fromStdString(*failure));
  }
}

PlainPictureView::PlainPictureView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
}

void PlainPictureView::setScene(const PictureScene& scene) {
  scene_ = scene;
  update();
}

void PlainPictureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (scene_.cursor) {
    auto& f = scene_.cursor->frame;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(f.x, f.y, f.width, f.height), scene_.cursor->image);
  }
}

namespace {

// The picture dimmed, with a mark in its middle; input goes through to the view.
class ProblemMark : public QWidget {
 public:
  explicit ProblemMark(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 110));
    const QString text = QString::fromUtf8(SessionTicker::problemText);
    const QFontMetrics metrics(font());
    const int w = metrics.horizontalAdvance(text) + 32, h = metrics.height() + 16;
    const QRectF plate((width() - w) / 2.0, (height() - h) / 2.0, w, h);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 200));
    p.drawRoundedRect(plate, h / 2.0, h / 2.0);
    p.setPen(Qt::white);
    p.drawText(plate, Qt::AlignCenter, text);
  }
};

}  // namespace

QWidget* makeProblemMark(QWidget* parent) { return new ProblemMark(parent); }

}  // namespace vzclient
