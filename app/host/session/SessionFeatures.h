#pragma once
// What a session and its client agreed on: the features the host offers (as its options, its
// desktop and its source allow), those the hello also names, and the one table of what each of
// the client's control messages needs. The hello agrees while the receive loop and the parts
// ask: locks on its own.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/protocol/ControlMessage.h"

namespace vzhost {

class SessionFeatures {
 public:
  // What the host can offer beyond the features every session has.
  struct Offer {
    bool virtualDisplay = false;
    bool fullChroma = false;
    bool clipboard = false;
    bool audio = false;
    bool mic = false;
    bool extraDisplays = false;
    bool pen = false;
    bool windows = false;  // the list, the windows' pictures and the actions on them
    bool privacyScreen = false;
  };
  // The offer's names in the order the hello's answer gives them; an extra display's session
  // is offered only what such a session may have.
  static std::vector<std::string> names(const Offer& offer, bool extra);
  // The hello's features that the offer also has, in the client's order.
  static std::vector<std::string> negotiate(const std::vector<std::string>& offer,
                                            const std::optional<std::vector<std::string>>& asked);

  // What the dispatch knows of a message before it handles it: the feature without which it
  // is dropped (none: any client may send it), and whether handling it changes the stream (it
  // then is queued on the stream sequence, behind the changes before it), and whether the
  // receive loop waits for that change, as the messages after it depend on what it settles.
  struct Route {
    std::string_view feature;
    bool changesStream = false;
    bool awaited = false;
  };
  static Route routeOf(zuzoze::ControlMessage::Kind kind);

  void agree(const std::vector<std::string>& names);
  // A feature agreed on that the host cannot give after all.
  void withdraw(std::string_view feature);
  bool has(std::string_view feature) const;
  std::set<std::string> agreed() const;

 private:
  mutable std::mutex lock_;
  std::set<std::string> agreed_;
};

}  // namespace vzhost
