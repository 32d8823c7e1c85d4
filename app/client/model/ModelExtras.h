#pragma once
// The extra-display windows of the main session: which are open, which the user wants (they open
// again with the next session), the limit of three, and the reopening of a window whose
// connection was lost by itself.
//
// Threads: main thread only.
// Ownership: the client model's. It reads the model's session, link, options and put-away flag.
#include <QMetaObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/client/model/ViewHooks.h"

namespace vzclient {

class ModelOwner;
class PlimModel;
class PlimSession;

class ModelExtras {
 public:
  static constexpr int limit = 3;
  static constexpr int retriesLimit = 3;

  // `owner`: what it may change of the model.
  ModelExtras(PlimModel& model, ModelOwner& owner);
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
  // Closes every window; `forget` also forgets the wanted ones and their retries.
  void closeAll(bool forget);
  // The first display list of a new session reopens the wanted extra displays (or, with
  // --extra-displays, every display but the one shown).
  void watchFirstDisplays(const std::shared_ptr<PlimSession>& session);

 private:
  void open(std::uint32_t display);
  void closed(ExtraDisplayControl& extra, std::optional<std::string> message, bool lost);

  PlimModel& model_;
  ModelOwner& owner_;
  std::vector<std::shared_ptr<ExtraDisplayControl>> extras_;
  std::vector<std::uint32_t> wanted_;
  std::map<std::uint32_t, int> retries_;
  QMetaObject::Connection firstDisplays_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vzclient
