#pragma once
// The sections of the host's status window and hosting panel. Each observes the host controller
// (and the updates) and rebuilds its content only when what it shows changed: a button under the
// pointer or a selection in a text lives on through the log lines and session figures that change
// elsewhere. None keeps state of its own beyond the link section's address draft. Main thread.
// Here the base and the sections of updates and the link; the pairing sections are in
// StatusPairing.h, those of sessions, the source, permissions and the log in StatusSessions.h.
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>
#include <string>

#include "app/host/HostController.h"
#include "app/host/ui/HostUpdates.h"

namespace vzhost {

class StatusSection : public QWidget {
  Q_OBJECT

 public:
  StatusSection(HostController& controller, int spacing, QWidget* parent = nullptr);
  // Brings the content up to the controller's state: rebuilt when what it shows changed.
  void refresh();

 protected:
  // What the section shows, in a form that compares; the content is rebuilt when it differs.
  virtual std::string shown() const = 0;
  virtual void fill(QVBoxLayout* layout) = 0;
  // Changes made in place on every refresh (figures that change often).
  virtual void update() {}
  // A widget that lives on across refreshes (taken out of the layout, not deleted).
  virtual bool keeps(QWidget*) const { return false; }
  HostController& controller_;

 private:
  QVBoxLayout* layout_;
  std::optional<std::string> shown_;
};

class HostUpdateSection final : public StatusSection {
  Q_OBJECT
 public:
  HostUpdateSection(HostController& controller, HostUpdates& updates, QWidget* parent = nullptr);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;

 private:
  HostUpdates& updates_;
};

class HostLinkSection final : public StatusSection {
  Q_OBJECT
 public:
  explicit HostLinkSection(HostController& controller, QWidget* parent = nullptr);
  // The address as the field shows it: the draft, else the controller's.
  std::string shownAddress() const;
  const std::optional<std::string>& draft() const { return draft_; }
  void setDraft(const std::string& text);
  void applyService();

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;
  bool keeps(QWidget* widget) const override { return widget == field_; }

 private:
  QLineEdit* field_;
  std::optional<std::string> draft_;
};

}  // namespace vzhost
