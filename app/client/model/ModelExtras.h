#pragma once
// The extra-display windows of the main session: which are open, which the user wants (they open
// again with the next session), the limit of three, and the reopening of a window whose
// connection was lost by itself.
//
// Threads: main thread only.
// Ownership: the client model's, which it reaches only through ModelExtras::Owner.
#include <QMetaObject>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client/model/ViewHooks.h"

namespace zuzoze {
class ClientLink;
}

namespace vzclient {

class PlimSession;

class ModelExtras {
 public:
  static constexpr int limit = 3;
  static constexpr int retriesLimit = 3;

  // What the extra displays read and change of the model that owns them.
  class Owner {
   public:
    // The main session, whose host's displays these are; the link that connects them.
    virtual const std::shared_ptr<PlimSession>& session() const = 0;
    virtual const std::shared_ptr<zuzoze::ClientLink>& link() const = 0;
    virtual bool stowed() const = 0;
    // The launch asked for every display but the one shown (--extra-displays).
    virtual bool everyOtherDisplay() const = 0;
    // The model's views look again.
    virtual void announce() = 0;
    // Runs `work` after `seconds` on the model's clock, unless the model is gone by then.
    virtual void later(double seconds, std::function<void()> work) = 0;

   protected:
    ~Owner() = default;
  };

  explicit ModelExtras(Owner& owner) : owner_(owner) {}
  ~ModelExtras();

  // Makes the controller of one extra-display window (set by the windows; absent without them).
  std::function<std::shared_ptr<ExtraDisplayControl>(std::uint32_t id, const std::string& name)> make;

  const std::vector<std::shared_ptr<ExtraDisplayControl>>& list() const { return extras_; }
  const std::vector<std::uint32_t>& wanted() const { return wanted_; }
  bool canShowMore() const;
  bool showsInOwnWindow(std::uint32_t display) const;
  void toggle(std::uint32_t display);
  // Every other display in a window of its own, or, with any open, none.
  void toggleAll();
  // Closes every window; `forget` also forgets the wanted ones and their retries. `hostBye`: the
  // host ended the main session with it, and so these too.
  void closeAll(bool forget, const std::optional<std::string>& hostBye = std::nullopt);
  // The first display list of a new session reopens the wanted extra displays (or, with
  // --extra-displays, every display but the one shown).
  void watchFirstDisplays(const std::shared_ptr<PlimSession>& session);

 private:
  void open(std::uint32_t display);
  void closed(ExtraDisplayControl& extra, std::optional<std::string> message, bool lost);

  Owner& owner_;
  QObject context_;  // ties the queued and connected work to this part's life
  std::vector<std::shared_ptr<ExtraDisplayControl>> extras_;
  std::vector<std::uint32_t> wanted_;
  std::map<std::uint32_t, int> retries_;
  QMetaObject::Connection firstDisplays_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vzclient
