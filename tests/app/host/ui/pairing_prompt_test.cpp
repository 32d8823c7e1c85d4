// The pairing panels offscreen: what they show, the armed Approve, keys that answer nothing,
// one panel per device, the top-right placement; and the QR picture's whole-pixel scale.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "app/host/ui/PairingPrompt.h"
#include "app/host/ui/QRCode.h"
#include "tests/app/host/FakePairingLink.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace pairing_prompt_test {

using namespace vzhost;
using namespace zuzoze;

namespace {

PairRequest request(const std::string& name, const std::string& code, char device = 'd') {
  return {std::string(64, device), name, code, Timestamp(std::chrono::seconds(1'800'000'000))};
}

std::vector<QString> labelTexts(QWidget* panel) {
  std::vector<QString> out;
  for (auto* l : panel->findChildren<QLabel*>()) out.push_back(l->text());
  return out;
}

struct Rig {
  vztest::ManualTimers timers;
  PairingPrompt prompt{1.0, timers.after()};
  int approved = 0, denied = 0;
  void show(const PairRequest& r) {
    prompt.show(r, [this] { ++approved; }, [this] { ++denied; });
  }
};

TEST(PairingPrompt, ShowsWhoAsksAndTheCodeInTwoGroups) {
  Rig rig;
  rig.show(request("Ada's \"work\" <b>phone</b> & co", "123456"));
  auto* panel = rig.prompt.panel(std::string(64, 'd'));
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->windowTitle(), "Kuv Plim: pairing request");
  EXPECT_EQ(labelTexts(panel),
            (std::vector<QString>{"“Ada's \"work\" <b>phone</b> & co” wants to pair with this computer.",
                                  "Approve only if your device shows this code:", "123 456",
                                  "Device dddddddddddddddd…  ·  expires in 60 seconds"}));
  for (auto* l : panel->findChildren<QLabel*>()) EXPECT_EQ(l->textFormat(), Qt::PlainText);
  auto* code = panel->findChild<QLabel*>("pairing.code");
  EXPECT_EQ(code->accessibleName(), "Pairing code 123456");
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(panel->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));

  for (const auto& [given, shown] : {std::pair{"12345", "12345"}, std::pair{"1234567", "1234567"}}) {
    rig.show(request("X", given));
    EXPECT_EQ(rig.prompt.panel(std::string(64, 'd'))->findChild<QLabel*>("pairing.code")->text(), shown);
  }
}

TEST(PairingPrompt, ApproveIsArmedAfterTheDelayAndRunsOncePerClick) {
  Rig rig;
  rig.show(request("Phone", "111222"));
  const std::string id(64, 'd');
  auto* approve = rig.prompt.approveButton(id);
  auto* deny = rig.prompt.denyButton(id);
  EXPECT_EQ(approve->objectName(), "pairing.approve");
  EXPECT_EQ(deny->objectName(), "pairing.deny");
  EXPECT_TRUE(deny->isEnabled());
  QTest::mouseClick(approve, Qt::LeftButton);
  rig.timers.advance(0.99);
  QTest::mouseClick(approve, Qt::LeftButton);
  EXPECT_EQ(rig.approved, 0);
  rig.timers.advance(0.01);
  QTest::mouseClick(approve, Qt::LeftButton);
  QTest::mouseClick(approve, Qt::LeftButton);
  EXPECT_EQ(rig.approved, 2);
  QTest::mouseClick(deny, Qt::LeftButton);
  EXPECT_EQ(rig.denied, 1);
}

// The label counts down with the request's life, and a panel that is gone takes its ticks with it.
TEST(PairingPrompt, CountsDownToTheRequestsExpiry) {
  Rig rig;
  const std::string id(64, 'd');
  rig.show(request("Phone", "111222"));
  auto expiry = [&] {
    auto* label = rig.prompt.panel(id)->findChild<QLabel*>("pairing.expiry");
    return label ? label->text() : QString("no label");
  };
  const QString prefix = "Device dddddddddddddddd…  ·  ";
  const std::pair<int, const char*> seen[] = {
      {0, "expires in 60 seconds"}, {25, "expires in 35 seconds"}, {59, "expires in 1 second"}, {60, "expiring"}};
  int at = 0;
  for (const auto& [second, text] : seen) {
    for (; at < second; ++at) rig.timers.advance(1);
    EXPECT_EQ(expiry(), prefix + text) << second << " s after the request";
  }
  EXPECT_TRUE(rig.timers.pending.empty());

  rig.show(request("Phone", "333444"));
  rig.timers.advance(1);
  rig.prompt.close(id);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  rig.timers.advance(1);
  EXPECT_TRUE(rig.timers.pending.empty());
}

TEST(PairingPrompt, ReturnAndEscapeAnswerNothing) {
  Rig rig;
  rig.show(request("Phone", "111222"));
  const std::string id(64, 'd');
  rig.timers.advance(1);
  auto* panel = rig.prompt.panel(id);
  for (QWidget* target : {panel, static_cast<QWidget*>(rig.prompt.approveButton(id)),
                          static_cast<QWidget*>(rig.prompt.denyButton(id))})
    for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Space}) QTest::keyClick(target, key);
  EXPECT_EQ(rig.approved + rig.denied, 0);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(rig.prompt.approveButton(id)->focusPolicy(), Qt::NoFocus);
}

TEST(PairingPrompt, SecondRequestOfADeviceReplacesItsPanelWithANewArmingDelay) {
  Rig rig;
  const std::string id(64, 'd');
  rig.show(request("Phone", "111111"));
  QPointer<QWidget> first = rig.prompt.panel(id);
  rig.timers.advance(0.5);
  rig.show(request("Phone", "222222"));
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  rig.timers.advance(0.5);  // the first panel's delay is over, the second's is not
  EXPECT_FALSE(rig.prompt.approveButton(id)->isEnabled());
  rig.timers.advance(0.5);
  EXPECT_TRUE(rig.prompt.approveButton(id)->isEnabled());

  rig.show(request("Tablet", "333333", 'e'));
  EXPECT_TRUE(rig.prompt.panel(id));
  rig.prompt.close(id);
  rig.prompt.close(id);  // twice: nothing left to close
  EXPECT_FALSE(rig.prompt.panel(id));
  EXPECT_FALSE(rig.prompt.approveButton(id));
  EXPECT_TRUE(rig.prompt.panel(std::string(64, 'e')));
}

TEST(PairingPrompt, SitsAtTheTopRightOfThePrimaryScreen) {
  Rig rig;
  rig.show(request("A device with a name long enough to wrap over more than one line of the panel", "123456"));
  auto* panel = rig.prompt.panel(std::string(64, 'd'));
  const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(panel->frameGeometry().x() + panel->frameGeometry().width(), visible.x() + visible.width() - 16);
  EXPECT_EQ(panel->frameGeometry().y(), visible.y() + 8);
  EXPECT_EQ(panel->width(), 360);
  EXPECT_GE(panel->height(), 200);
}

TEST(QRCode, ScalesByWholePixelsForTwoPixelsPerPoint) {
  EXPECT_EQ(QRCode::scaleFor(29, 240), 16);  // 464 px, 232 pt
  EXPECT_EQ(QRCode::scaleFor(29, 10), 1);
  EXPECT_EQ(QRCode::scaleFor(500, 240), 1);

  const QImage picture = QRCode::image("vuzorud://pair?v=1&host=" + std::string(64, 'a'), 240);
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(picture.devicePixelRatio(), 2.0);
  EXPECT_EQ(picture.width(), picture.height());
  EXPECT_LE(picture.width(), 480);
  EXPECT_GT(picture.width(), 400);  // as large as whole pixels allow
  EXPECT_EQ(picture.pixelColor(0, 0), QColor(Qt::white));  // the quiet zone
}

}  // namespace

}  // namespace pairing_prompt_test
