#pragma once
// KDE's own order of its monitors (the compositor's kde_output_order_v1, offered to any client by
// KWin 5.27 on, and by sway): the first is the one KDE's display settings make primary. It rides
// on the reader's queue of the shared connection, and the compositor tells the list on binding and
// again at each change, each list closed by `done`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/wayland/WaylandConnection.h"

struct kde_output_order_v1;

namespace platform::wayland {
struct WaylandGlobal;

class KdeOutputOrder {
 public:
  KdeOutputOrder() = default;
  ~KdeOutputOrder();
  KdeOutputOrder(const KdeOutputOrder&) = delete;
  KdeOutputOrder& operator=(const KdeOutputOrder&) = delete;

  // Binds the order on the queue where the global is it (once); true when it was.
  bool bind(WaylandQueue& queue, const WaylandGlobal& global);
  // The outputs' names as the last whole list told them; empty before one came, or where the
  // compositor keeps no such order.
  const std::vector<std::string>& names() const { return told_; }
  // The primary output's name; empty where KDE said nothing.
  std::string primary() const { return told_.empty() ? std::string() : told_.front(); }
  // A whole list came (an empty one included).
  bool told() const { return heard_; }

  // The compositor's events (the listener's, and a test's recorded ones).
  void output(const char* name);
  void done();

 private:
  kde_output_order_v1* order_ = nullptr;
  std::vector<std::string> telling_, told_;
  bool heard_ = false;
  bool unusable_ = false;  // the list being told has a name no output has, or runs too long: dropped whole
};

// KDE's order watched on a thread and a queue of its own on its link's connection while the
// watch lives, so a change in KDE's display settings shows at once and a read never waits. Its
// thread ends with it (within a second).
class OutputOrderWatch {
 public:
  virtual ~OutputOrderWatch() = default;
  // KDE's primary output as KDE has it now. nullopt while nothing is known: before the first
  // list, where the compositor keeps no order, and from the end of a connection (made again a few
  // seconds later) until the new one has told it; "" where KDE has no output.
  virtual std::optional<std::string> primary() = 0;
};
std::unique_ptr<OutputOrderWatch> watchOutputOrder(std::shared_ptr<WaylandLink> link);

}  // namespace platform::wayland
