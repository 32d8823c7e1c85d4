#pragma once
// The status sections of pairing: the pairing link and its code, the requests waiting for an
// answer, and the paired devices (StatusSections.h says how a section works). Main thread.
#include "app/host/ui/StatusSections.h"

namespace vzhost {

class HostPairingSection final : public StatusSection {
  Q_OBJECT
 public:
  HostPairingSection(HostController& controller, double codeSize, QWidget* parent = nullptr);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;

 private:
  double codeSize_;
};

class HostPairRequestsSection final : public StatusSection {
  Q_OBJECT
 public:
  explicit HostPairRequestsSection(HostController& controller, QWidget* parent = nullptr);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;
};

class HostPairedSection final : public StatusSection {
  Q_OBJECT
 public:
  explicit HostPairedSection(HostController& controller, QWidget* parent = nullptr);

 protected:
  std::string shown() const override;
  void fill(QVBoxLayout* layout) override;
};

}  // namespace vzhost
