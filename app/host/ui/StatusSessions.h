#pragma once
// The status sections of what the host does: the connected devices and their sessions' figures,
// the source and its input, the permissions, and the log (StatusSections.h says how a section
// works). Main thread.
#include <QLabel>
#include <optional>
#include <string>
#include <vector>

#include "app/host/ui/StatusSections.h"

namespace vzhost {

class HostDeviceSection final : public StatusSection {
  Q_OBJECT
 public:
  explicit HostDeviceSection(HostController& controller, QWidget* parent = nullptr);
  // The path line's parts, in order ("via relay", " · sound", …).
  static std::vector<std::string> pathParts(const StreamingSession::Summary& summary);
  static std::optional<std::string> streamLine(const StreamingSession::Summary& summary);
  static std::string sendingLine(const StreamingSession::Summary& summary);
  static std::optional<std::string> clientLine(const StreamingSession::Summary& summary);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;
  void update() override;

 private:
  // The path parts and the three lines, changed in place as the figures change.
  std::vector<QLabel*> path_, lines_;
};

class HostSourceSection final : public StatusSection {
  Q_OBJECT
 public:
  explicit HostSourceSection(HostController& controller, QWidget* parent = nullptr);
  static std::string inputLine(InputMode mode, bool inputGranted);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;
};

class HostPermissionsSection final : public StatusSection {
  Q_OBJECT
 public:
  explicit HostPermissionsSection(HostController& controller, QWidget* parent = nullptr);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;
};

class HostLogSection final : public StatusSection {
  Q_OBJECT
 public:
  static constexpr std::size_t shownLines = 14;
  explicit HostLogSection(HostController& controller, QWidget* parent = nullptr);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;
};

}  // namespace vzhost
