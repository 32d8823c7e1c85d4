// The session controls on a real X server, photographed: the toolbar, the strip,
// each card, the navigator, the badge and a notice over a streamed picture. The
// pictures go to VZ_SHOTS_DIR (a folder of the build) to be looked at; each must
// show more than a blank or one-colour area where its control stands.
#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <QImage>
#include <QWindow>
#include <set>

#include "app/client/controls/ControlBar.h"
#include "app/client/controls/ControlCards.h"
#include "app/client/controls/MoreMenu.h"
#include "app/client/ui/SessionView.h"
#include "tests/app/client/ui/ScreenFixture.h"
#include "tests/app/client_gl/GLFixture.h"

using namespace zuzoze;
using namespace vzclient;
using vztest::pumpUntil;

namespace {

void idle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Distinct colours in a part of the picture (in widget points).
std::size_t colours(const QImage& shot, QRect area, double k) {
  std::set<QRgb> seen;
  const QRect px(int(area.x() * k), int(area.y() * k), int(area.width() * k), int(area.height() * k));
  for (int y = std::max(0, px.top()); y <= std::min(shot.height() - 1, px.bottom()); ++y)
    for (int x = std::max(0, px.left()); x <= std::min(shot.width() - 1, px.right()); ++x) seen.insert(shot.pixel(x, y));
  return seen.size();
}

class ControlsShots : public vztest::ScreenFixture {
 protected:
  QImage shoot(const char* name) {
    idle(300);  // fades and repaints
    QImage shot = window->grab().toImage();
    const QString dir = VZ_SHOTS_DIR;
    QDir().mkpath(dir);
    shot.save(dir + "/" + name + ".png");
    k = shot.width() / double(window->width());
    return shot;
  }
  QRect in(QWidget* w) { return QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()); }
  double k = 1;
};

}  // namespace

TEST_F(ControlsShots, ToolbarStripCardsSwitcherAndBadge) {
  connectWith({"audio", "mic", "windowList", "quality", "displays", "dataSaver", "frameRate", "hdr", "chroma444",
               "gamepad"},
              "windows");
  deliverDisplays(1);
  openWindow({1100, 720});
  ASSERT_TRUE(pumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
  auto* s = screen();
  model->session()->picture().displayLayer()->enqueue(
      vztest::halves(192, 108, PictureFormat::yuv420p, vztest::white, vztest::red));
  QImage preview(320, 180, QImage::Format_RGB32);
  preview.fill(QColor(40, 120, 200));
  {
    QPainter p(&preview);
    p.fillRect(20, 20, 120, 80, QColor(240, 240, 240));
  }
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  preview.save(&buffer, "JPEG");
  deliver(ControlMessage::displayPreview(
      DisplayPreview{1, preview.width(), preview.height(), Bytes(jpeg.begin(), jpeg.end())}));

  auto shot = shoot("toolbar");
  EXPECT_GT(colours(shot, in(s->toolbar()), k), 12u) << "icons and labels in the toolbar";
  EXPECT_GT(colours(shot, in(s->view()), k), 2u) << "the picture";

  auto* more = s->moreMenu();
  more->popup(s->toolbar()->mapToGlobal(QPoint(s->toolbar()->width() - 200, s->toolbar()->height())));
  ASSERT_TRUE(pumpUntil([&] { return more->isVisible(); }));
  idle(200);
  QImage menu = more->grab().toImage();
  menu.save(QString(VZ_SHOTS_DIR) + "/more-menu.png");
  EXPECT_GT(colours(menu, more->rect(), menu.width() / double(more->width())), 12u);
  EXPECT_GT(more->height(), 360);  // every picture setting, the Windows key, the rest
  more->hide();

  model->cards().setShowQuality(true);
  shot = shoot("quality-card");
  ASSERT_TRUE(s->cardView());
  EXPECT_GT(colours(shot, in(s->cardView()), k), 30u);

  model->cards().setShowDisplays(true);
  shot = shoot("display-switcher");
  ASSERT_TRUE(s->cardView());
  EXPECT_GT(colours(shot, in(s->cardView()), k), 30u);

  WindowInfo mail{7, "Inbox", "Mail", 1, true};
  WindowInfo notes{9, "Shopping list", "Notes", 2, false, true};
  fake->deliver(LinkEvent::control(ControlMessage::windows({{mail, notes}}).encoded()));
  ASSERT_TRUE(pumpUntil([&] { return model->session()->displays().windows().size() == 2; }));
  model->cards().setShowWindows(true);
  shot = shoot("window-picker");
  ASSERT_TRUE(s->cardView());
  EXPECT_GT(colours(shot, in(s->cardView()), k), 30u);
  model->cards().setShowWindows(false);

  deliverDisplays(2);  // the host switched: the badge
  model->session()->picture().setZoom(ViewZoom(2, 0.25, 0.25));
  advance(1.1);  // the first statistics
  model->session()->setNotice("Data saver on: a smaller picture, at most 30 frames a second.");
  model->cards().setShowStats(true);
  shot = shoot("overlays");
  ASSERT_TRUE(s->badge()->isVisible());
  EXPECT_GT(colours(shot, in(s->badge()), k), 8u);
  EXPECT_GT(colours(shot, in(s->noticeLabel()), k), 8u);
  ASSERT_TRUE(s->navigator()->isVisible());
  EXPECT_GT(colours(shot, in(s->navigator()), k), 8u);

  model->setFullScreen(true);
  shot = shoot("strip");
  ASSERT_TRUE(s->strip()->isVisible());
  EXPECT_GT(colours(shot, in(s->strip()), k), 12u);
  model->setFullScreen(false);
}
