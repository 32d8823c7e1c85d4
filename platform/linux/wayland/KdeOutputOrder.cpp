// KDE's order of its outputs, read off a connection's registry.
#include "platform/linux/wayland/KdeOutputOrder.h"

#include <wayland-client.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kde-output-order-v1-client-protocol.h"
#include "platform/linux/wayland/WaylandConnection.h"

namespace platform::wayland {

namespace {

// The compositor's words are outside input: a name is kept only whole and of a sensible length,
// a list only of a sensible count.
constexpr std::size_t kLongestName = 256;
constexpr std::size_t kMostOutputs = 64;
// A connection that failed or ended is made again after this.
constexpr auto kReconnect = std::chrono::seconds(3);
// How long the compositor may take to list its globals.
constexpr auto kListLimit = std::chrono::seconds(5);

const kde_output_order_v1_listener orderListener{
    [](void* d, kde_output_order_v1*, const char* name) { static_cast<KdeOutputOrder*>(d)->output(name); },
    [](void* d, kde_output_order_v1*) { static_cast<KdeOutputOrder*>(d)->done(); },
};

}  // namespace

KdeOutputOrder::~KdeOutputOrder() {
  if (order_) kde_output_order_v1_destroy(order_);
}

bool KdeOutputOrder::bind(WaylandQueue& queue, const WaylandGlobal& global) {
  if (order_ || global.interface != kde_output_order_v1_interface.name) return false;
  order_ = queue.bind<kde_output_order_v1>(global, kde_output_order_v1_interface, 1);
  if (order_) kde_output_order_v1_add_listener(order_, &orderListener, this);
  return order_ != nullptr;
}

void KdeOutputOrder::output(const char* name) {
  const std::size_t length = name ? ::strnlen(name, kLongestName + 1) : 0;
  if (length == 0 || length > kLongestName || telling_.size() >= kMostOutputs) {
    unusable_ = true;
    return;
  }
  telling_.emplace_back(name, length);
}

void KdeOutputOrder::done() {
  if (!unusable_) told_ = std::move(telling_), heard_ = true;
  telling_.clear();
  unusable_ = false;
}

namespace {

// The order on a connection of its own thread, for as long as the watch lives.
class OrderWatch final : public OutputOrderWatch {
 public:
  explicit OrderWatch(std::shared_ptr<WaylandLink> link)
      : link_(std::move(link)), watch_(kReconnect, [this] {
          watchOnce();
          std::lock_guard g(lock_);
          primary_.reset();  // what an ended connection told is no longer known to hold
        }) {}

  std::optional<std::string> primary() override {
    std::lock_guard g(lock_);
    return primary_;
  }

 private:
  // One connection's life: the order bound and each list it tells taken, until the connection
  // ends. Without the order it is only held: a compositor does not offer it later.
  void watchOnce() {
    auto queue = link_->open();
    if (!queue) return;
    const auto globals = queue->globals(std::chrono::steady_clock::now() + kListLimit);
    if (!globals) return;
    KdeOutputOrder order;  // destroyed before the queue it rides on
    for (const auto& g : *globals)
      if (order.bind(*queue, g)) break;
    while (!watch_.stopping() && queue->dispatch(std::chrono::seconds(1))) {
      if (!order.told()) continue;
      std::lock_guard g(lock_);
      primary_ = order.primary();
    }
  }

  std::mutex lock_;
  std::optional<std::string> primary_;
  const std::shared_ptr<WaylandLink> link_;
  ConnectionWatch watch_;  // last: it starts once the rest is there
};

}  // namespace

std::unique_ptr<OutputOrderWatch> watchOutputOrder(std::shared_ptr<WaylandLink> link) {
  return std::make_unique<OrderWatch>(std::move(link));
}

}  // namespace platform::wayland
