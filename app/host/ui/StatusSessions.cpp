#include "app/host/ui/StatusSessions.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <cstdio>

#include "app/host/common/HostLog.h"
#include "app/host/ui/StatusParts.h"
#include "app/host/ui/UiStyle.h"

namespace vzhost {

using namespace zuzoze;
using namespace statusparts;
using ui::Font;

HostDeviceSection::HostDeviceSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 6, parent) {
  refresh();
}

std::vector<std::string> HostDeviceSection::pathParts(const StreamingSession::Summary& s) {
  std::vector<std::string> parts{"via " + std::string(displayName(s.path))};
  if (s.videoPaused) parts.push_back(" · video paused");
  if (s.soundOn) parts.push_back(" · sound");
  if (s.micDevice) parts.push_back(" · mic into " + *s.micDevice);
  return parts;
}

std::optional<std::string> HostDeviceSection::streamLine(const StreamingSession::Summary& s) {
  if (!s.stream) return std::nullopt;
  return std::to_string(s.stream->width) + "×" + std::to_string(s.stream->height) + " px · " + s.stream->source +
         " · target " + std::to_string(s.stream->bitrate / 1000) + " kbps";
}

std::string HostDeviceSection::sendingLine(const StreamingSession::Summary& s) {
  char text[256];
  const std::string rtt = s.rttMs ? format("%.1f ms", *s.rttMs) : "–";
  std::snprintf(text, sizeof text, "Sending %.1f fps, %.0f kbps · dropped sends %d · RTT %s", s.fps, s.kbps,
                static_cast<int>(s.droppedSends), rtt.c_str());
  return text;
}

std::optional<std::string> HostDeviceSection::clientLine(const StreamingSession::Summary& s) {
  if (!s.clientStats) return std::nullopt;
  return format("Client shows %.1f fps · decode %.1f ms · frame age %.1f ms", s.clientStats->fps.value_or(0),
                s.clientStats->codecMs.value_or(0), s.clientStats->frameAgeMs.value_or(0));
}

std::string HostDeviceSection::shown() const {
  const auto& summary = controller_.summary();
  return summary ? fields({"1", summary->clientName}) : std::string();
}

void HostDeviceSection::fill(QVBoxLayout* layout) {
  path_.clear();
  lines_.clear();
  layout->addWidget(ui::label(std::string("Connected device"), Font::headline));
  const auto& summary = controller_.summary();
  if (!summary) {
    layout->addWidget(secondaryLabel("None"));
    return;
  }
  auto* name = ui::label(summary->clientName);
  name->setObjectName("device.name");
  ui::setFont(name, Font::body, true);
  auto* disconnect = button("Disconnect", this, [this] {
    if (auto s = controller_.session()) s->close("disconnected from the host");
  });
  disconnect->setObjectName("device.disconnect");
  layout->addLayout(row({name, disconnect}, true));

  // The path: "via …", then video paused (orange), sound, microphone (red); each shown when it applies.
  auto* path = new QHBoxLayout;
  path->setSpacing(0);
  for (const QColor& colour : {ui::secondary(), ui::orange(), ui::secondary(), ui::red()}) {
    auto* l = ui::label(std::string(), Font::callout, false);
    l->setObjectName("device.path");
    ui::setColor(l, colour);
    path->addWidget(l);
    path_.push_back(l);
  }
  path->addStretch(1);
  layout->addLayout(path);
  for (int i = 0; i < 3; ++i) {
    auto* l = ui::label(std::string(), Font::callout);
    l->setObjectName("device.line");
    layout->addWidget(l);
    lines_.push_back(l);
  }
}

void HostDeviceSection::update() {
  const auto& summary = controller_.summary();
  if (!summary || path_.size() != 4 || lines_.size() != 3) return;
  auto set = [](QLabel* label, const std::optional<std::string>& text) {
    label->setVisible(text.has_value());
    const auto shown = QString::fromStdString(text.value_or(""));
    if (label->text() != shown) label->setText(shown);
  };
  const auto parts = pathParts(*summary);
  auto part = [&](const char* prefix) -> std::optional<std::string> {
    for (const auto& p : parts)
      if (p.starts_with(prefix)) return p;
    return std::nullopt;
  };
  set(path_[0], parts.front());
  set(path_[1], part(" · video paused"));
  set(path_[2], part(" · sound"));
  set(path_[3], part(" · mic into "));
  set(lines_[0], streamLine(*summary));
  set(lines_[1], sendingLine(*summary));
  set(lines_[2], clientLine(*summary));
}

HostSourceSection::HostSourceSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 8, parent) {
  refresh();
}

std::string HostSourceSection::inputLine(InputMode mode, bool inputGranted) {
  std::string line = "Input: " + rawValue(mode);
  if (!inputGranted && mode != InputMode::dryRun) line += " (remote input not granted: input is logged, not injected)";
  return line;
}

std::string HostSourceSection::shown() const {
  return fields({rawValue(controller_.sourceKind()), rawValue(controller_.options().inputMode),
                 flag(controller_.grant().inputGranted()), flag(controller_.virtualDisplayEnabled())});
}

void HostSourceSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Capture"), Font::headline));
  auto* picker = new QHBoxLayout;
  picker->setSpacing(0);
  picker->addWidget(ui::label(std::string("Source"), Font::body, false));
  picker->addSpacing(8);
  auto* group = new QButtonGroup(this);
  for (auto [kind, title] : {std::pair{CaptureSourceKind::testPattern, "Test pattern"},
                             std::pair{CaptureSourceKind::display, "Display"}}) {
    auto* b = new QPushButton(title);
    b->setObjectName(QString("source.") + QString::fromStdString(rawValue(kind)));
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setChecked(controller_.sourceKind() == kind);
    group->addButton(b);
    connect(b, &QPushButton::clicked, this, [this, k = kind] {
      if (controller_.sourceKind() != k) controller_.setSourceKind(k);
    });
    picker->addWidget(b);
  }
  picker->addStretch(1);
  layout->addLayout(picker);
  auto* input = secondaryLabel(inputLine(controller_.options().inputMode, controller_.grant().inputGranted()),
                               Font::callout);
  input->setObjectName("source.input");
  layout->addWidget(input);
  auto* virtualDisplay = new QCheckBox("Virtual display shaped like the client's window");
  virtualDisplay->setChecked(controller_.virtualDisplayEnabled());
  connect(virtualDisplay, &QCheckBox::toggled, this, [this](bool on) { controller_.setVirtualDisplayEnabled(on); });
  layout->addWidget(virtualDisplay);
  layout->addWidget(secondaryLabel("Creates an extra display shaped like the client's video area while a session uses "
                                   "the Main display source. The window manager will rearrange windows.",
                                   Font::caption));
}

HostPermissionsSection::HostPermissionsSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 8, parent) {
  refresh();
}

std::string HostPermissionsSection::shown() const {
  auto& grant = controller_.grant();
  std::string out;
  for (const auto& r : grant.rows()) out += r.title + '\x1e' + r.detail + '\x1e' + flag(r.granted) + '\x1f';
  return out + grant.note().value_or("") + '\x1f' + flag(grant.stoppable());
}

void HostPermissionsSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Permissions"), Font::headline));
  auto& grant = controller_.grant();
  for (const auto& r : grant.rows()) {
    auto* mark = r.granted ? symbol("✔", ui::green()) : symbol("⚠", ui::orange());
    QPushButton* open = nullptr;
    if (!r.granted) {
      // There is no settings pane to open here: ask the desktop again, or say what is missing and look again.
      open = button(grant.askable() ? "Share Again" : "Check Again", this,
                    [this, which = r.which] { controller_.openPermission(which); });
      open->setObjectName("permissions.open");
    }
    layout->addWidget(symbolRow(mark, {ui::label(r.title), secondaryLabel(r.detail, Font::caption)}, open));
  }
  // The desktop's sharing ends here as from the desktop's own control; "Share Again" shares again.
  if (auto note = grant.note()) layout->addWidget(secondaryLabel(*note, Font::caption));
  if (grant.stoppable()) {
    auto* stop = button("Stop Sharing", this, [this] { controller_.stopSharing(); });
    stop->setObjectName("permissions.stop");
    layout->addWidget(stop);
  }
}

HostLogSection::HostLogSection(HostController& controller, QWidget* parent) : StatusSection(controller, 4, parent) {
  refresh();
}

std::string HostLogSection::shown() const {
  const auto& lines = controller_.logLines();
  std::string out;
  for (std::size_t i = lines.size() > shownLines ? lines.size() - shownLines : 0; i < lines.size(); ++i)
    out += lines[i] + '\x1f';
  return out;
}

void HostLogSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Log"), Font::headline));
  const auto& lines = controller_.logLines();
  const std::size_t first = lines.size() > shownLines ? lines.size() - shownLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    auto* l = ui::label(lines[i], Font::caption2);
    l->setObjectName("log.line");
    ui::setFont(l, Font::caption2, false, true);
    // Two whole lines at most: a longer line shows its start, not its middle.
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setMaximumHeight(2 * l->fontMetrics().lineSpacing() + 2);
    // Long ids must not widen the view; the height still follows the width (one line or two).
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    l->setSizePolicy(policy);
    layout->addWidget(l);
  }
}

}  // namespace vzhost
