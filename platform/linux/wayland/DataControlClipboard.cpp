#include "platform/linux/wayland/DataControlClipboard.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/Handles.h"
#include "kit/protocol/ClipboardContent.h"
#include "platform/linux/wayland/PipeText.h"
#include "platform/linux/wayland/WaylandConnection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::wayland {

namespace {

const std::vector<std::string> kTextTypes{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
const char* const kOfferedTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
constexpr std::size_t kMaxText = zuzoze::ClipboardContent::maxTextBytes;
constexpr auto kReadLimit = std::chrono::seconds(1);
constexpr auto kPasteLimit = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::seconds(5);

// An offer the compositor announced, with the types it listed.
struct Offer {
  zwlr_data_control_offer_v1* offer = nullptr;
  std::vector<std::string> types;
};

class DataControlClipboard final : public Clipboard, public std::enable_shared_from_this<DataControlClipboard> {
 public:
  ~DataControlClipboard() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    for (auto& o : offers_) zwlr_data_control_offer_v1_destroy(o.offer);
    if (current_) zwlr_data_control_offer_v1_destroy(current_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    // The connection stays the process's: the compositor lets go of the seat only when told.
    if (seat_ && wl_seat_get_version(seat_) >= WL_SEAT_RELEASE_SINCE_VERSION)
      wl_seat_release(seat_);
    else if (seat_)
      wl_seat_destroy(seat_);
    wayland_.reset();
  }

  bool connect(WaylandLink& link) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    wayland_ = link.open();
    if (!wayland_ || !wake_) return false;
    const auto globals = wayland_->globals(deadline);
    if (!globals) return false;
    for (const auto& g : *globals) {
      if (g.interface == wl_seat_interface.name && !seat_) seat_ = wayland_->bind<wl_seat>(g, wl_seat_interface, 5);
      if (g.interface == zwlr_data_control_manager_v1_interface.name && !manager_)
        manager_ = wayland_->bind<zwlr_data_control_manager_v1>(g, zwlr_data_control_manager_v1_interface, 1);
    }
    if (!manager_ || !seat_) return false;
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &deviceListener, this);
    if (!wayland_->roundTrip(deadline)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  std::int64_t changeCount() override { return changes_; }
  std::vector<std::string> types() override {
    std::lock_guard g(lock_);
    return types_;
  }

  std::optional<std::string> text() override {
    std::lock_guard g(lock_);
    if (ours_) return ourText_;
    if (readStarted_ || !current_) return read_;
    const auto mime = std::find_first_of(kTextTypes.begin(), kTextTypes.end(), types_.begin(), types_.end());
    if (mime == kTextTypes.end()) return std::nullopt;
    readStarted_ = true;
    // Not holding the clipboard: the protocol's thread, whose end the destructor waits for, must
    // never be the one to let go of it last.
    post([this, mime = *mime, owner = owner_] { receive(mime, owner); });
    return std::nullopt;
  }

  void setText(const std::string& text) override {
    {
      std::lock_guard g(lock_);
      ourText_ = text;
      ours_ = true;
      types_.assign(std::begin(kOfferedTypes), std::end(kOfferedTypes));
      ++owner_;
    }
    ++changes_;
    post([this] { offer(); });
  }

 private:
  // Work for the protocol's thread, the only one that speaks on the connection once it runs.
  void post(std::function<void()> work) {
    {
      std::lock_guard g(queueLock_);
      queue_.push_back(std::move(work));
    }
    wake();
  }
  void wake() {
    const std::uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    while (!stop_) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard g(queueLock_);
        work.swap(queue_);
      }
      for (auto& w : work) w();
      if (!wayland_->dispatch(std::chrono::seconds(1), wake_.get())) return;  // the compositor went: nothing more comes
      std::uint64_t n = 0;
      (void)!::read(wake_.get(), &n, sizeof n);  // never blocks: the count is read only to clear it
    }
  }

  // On the protocol's thread: asks the owner for its text and reads it on a thread of its own.
  void receive(const std::string& mime, std::uint64_t owner) {
    int ends[2];
    zwlr_data_control_offer_v1* offer;
    {
      std::lock_guard g(lock_);
      offer = owner == owner_ ? current_ : nullptr;
    }
    if (!offer || ::pipe2(ends, O_CLOEXEC) != 0) return;
    base::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    zwlr_data_control_offer_v1_receive(offer, mime.c_str(), writeEnd.get());
    wl_display_flush(wayland_->display());
    writeEnd.reset();
    // Being let go (its last owner gone, its destructor waiting for this thread): nobody reads.
    // Taken last, so that this thread hands the clipboard on and never ends up its last owner.
    auto self = weak_from_this().lock();
    if (!self) return;
    std::thread([self = std::move(self), file = std::move(readEnd), owner]() {
      auto text = readPipeText(file.get(), kMaxText, kReadLimit);
      {
        std::lock_guard g(self->lock_);
        if (owner != self->owner_) return;
        self->read_ = text;
      }
      if (text) ++self->changes_;  // the text is in: whoever watches the count looks again
    }).detach();
  }

  // On the protocol's thread: our text becomes the selection.
  void offer() {
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source_, &sourceListener, this);
    for (const char* t : kOfferedTypes) zwlr_data_control_source_v1_offer(source_, t);
    zwlr_data_control_device_v1_set_selection(device_, source_);
  }

  // A new selection: ours echoed back while our source stands, else another owner's.
  void selection(zwlr_data_control_offer_v1* offer) {
    std::vector<std::string> types;
    auto at = std::find_if(offers_.begin(), offers_.end(), [&](const Offer& o) { return o.offer == offer; });
    if (at != offers_.end()) {
      types = std::move(at->types);
      offers_.erase(at);
    }
    for (auto& o : offers_) zwlr_data_control_offer_v1_destroy(o.offer);
    offers_.clear();
    if (source_) {  // our own offer, counted when it was made
      if (offer) zwlr_data_control_offer_v1_destroy(offer);
      return;
    }
    {
      std::lock_guard g(lock_);
      if (current_) zwlr_data_control_offer_v1_destroy(current_);
      current_ = offer;
      types_ = std::move(types);
      ours_ = false;
      ourText_.clear();
      ++owner_;
      readStarted_ = false;
      read_.reset();
    }
    ++changes_;
  }

  // Another program pastes our text.
  void send(int fd) {
    base::UniqueFd file(fd);
    std::string text;
    {
      std::lock_guard g(lock_);
      text = ourText_;
    }
    std::thread([file = std::move(file), text = std::move(text)] { writePipeText(file.get(), text, kPasteLimit); }).detach();
  }

  static const zwlr_data_control_offer_v1_listener offerListener;
  static const zwlr_data_control_device_v1_listener deviceListener;
  static const zwlr_data_control_source_v1_listener sourceListener;

  std::unique_ptr<WaylandQueue> wayland_;  // our queue on the desktop's connection
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  base::UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex queueLock_;
  std::deque<std::function<void()>> queue_;
  // The protocol thread's alone.
  std::vector<Offer> offers_;                     // announced, not yet the selection
  zwlr_data_control_source_v1* source_ = nullptr;  // ours while it is the selection

  std::atomic<std::int64_t> changes_{0};
  std::mutex lock_;
  zwlr_data_control_offer_v1* current_ = nullptr;  // another owner's selection
  std::vector<std::string> types_;
  bool ours_ = false;
  std::string ourText_;
  std::uint64_t owner_ = 0;  // counts the owners: a read for an earlier one is dropped
  bool readStarted_ = false;
  std::optional<std::string> read_;
};

const zwlr_data_control_offer_v1_listener DataControlClipboard::offerListener{
    [](void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
      auto* self = static_cast<DataControlClipboard*>(data);
      auto at = std::find_if(self->offers_.begin(), self->offers_.end(), [&](const Offer& o) { return o.offer == offer; });
      // A listing without end is not kept whole.
      if (at != self->offers_.end() && mime && at->types.size() < 64) at->types.emplace_back(mime, ::strnlen(mime, 256));
    }};

const zwlr_data_control_device_v1_listener DataControlClipboard::deviceListener{
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
      auto* self = static_cast<DataControlClipboard*>(data);
      self->offers_.push_back({offer, {}});
      zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
      static_cast<DataControlClipboard*>(data)->selection(offer);
    },
    [](void* data, zwlr_data_control_device_v1*) {
      // The seat went: nothing more is told.
      static_cast<DataControlClipboard*>(data)->stop_ = true;
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
      // The primary selection is not the clipboard.
      auto* self = static_cast<DataControlClipboard*>(data);
      auto at = std::find_if(self->offers_.begin(), self->offers_.end(), [&](const Offer& o) { return o.offer == offer; });
      if (at != self->offers_.end()) self->offers_.erase(at);
      if (offer) zwlr_data_control_offer_v1_destroy(offer);
    }};

const zwlr_data_control_source_v1_listener DataControlClipboard::sourceListener{
    [](void* data, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
      static_cast<DataControlClipboard*>(data)->send(fd);
    },
    [](void* data, zwlr_data_control_source_v1* source) {
      // Another owner took the clipboard; its selection follows.
      auto* self = static_cast<DataControlClipboard*>(data);
      if (self->source_ == source) self->source_ = nullptr;
      zwlr_data_control_source_v1_destroy(source);
    }};

}  // namespace

std::shared_ptr<Clipboard> openDataControlClipboard(WaylandLink& link) {
  auto c = std::make_shared<DataControlClipboard>();
  if (!c->connect(link)) return nullptr;
  return c;
}

}  // namespace platform::wayland
