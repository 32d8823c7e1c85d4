#pragma once
// Where a role keeps its identity secret, and the lists that belong to it, when no state folder
// was given: in the keychain when it can keep them; otherwise in an owner-only folder of the
// user's own, so that a computer without a secret service keeps its identity across restarts
// instead of silently making a new one (which every paired peer would no longer know). A keychain
// that can keep them at a later start takes over what the folder holds, identity unchanged, and
// the files go once it holds every item.
//
// A keychain that holds an identity it cannot read now (locked) gets no second, lasting one: this
// run has a temporary identity, and the next one with the keychain open has the old one again.
// Its lists then live in memory for this run only (KeychainStore::keepForThisRunOnly), and the
// folder's identity goes to the keychain only where the keychain answered that it holds none.
//
// Threads: no state; `settle` runs once per role at start-up, before the lists are used.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/link/KeychainStore.h"
#include "kit/protocol/Bytes.h"

namespace zuzoze {

// The user's own folder for what `application` keeps between runs: $XDG_STATE_HOME/application,
// or ~/.local/state/application; nothing when neither variable names an absolute folder.
std::optional<std::filesystem::path> userStateFolder(const std::string& application);

struct KeptIdentity {
  enum class Place {
    keychain,  // the keychain holds it
    folder,    // no keychain could keep it: the folder does
    locked,    // the keychain holds one it cannot read now: `secret` is for this run only
    nowhere,   // no keychain could keep it and no folder of this user's is known: for this run only
    refused,   // the folder's identity file is not an identity (left as it is); no secret
  };
  // An item both places know: its keychain account and its file name in the folder.
  struct Item {
    std::string account;
    std::string file;
  };
  struct Rules {
    Item identity;
    std::vector<Item> lists;  // kept beside the identity, and moved with it
    std::function<bool(ByteView)> acceptable;
    std::function<Bytes()> generate;
    bool replaceRefused = false;  // a folder file that is no identity is replaced by a new one
  };

  // Reads or makes the identity; writes to the keychain and the folder as said above. The folder
  // is made (owner-only) only when it is to hold the identity.
  static KeptIdentity settle(const KeychainStore& keychain, const std::optional<std::filesystem::path>& folder,
                             const Rules& rules);

  Place place = Place::keychain;
  Bytes secret;                       // 32 bytes, except when refused
  std::filesystem::path folder;       // absolute; empty when no folder is known
  bool made = false;                  // a new identity at this start
  bool tookOver = false;              // the keychain took the folder's items at this start
  bool otherInFolder = false;         // the keychain's identity is used; the folder holds another, left alone
  bool foreignFolder = false;         // the folder is another user's, or others may enter it: not used
  std::string folderTrouble;          // why not, naming the folder at fault (maybe one on the way)

  // Where it is kept, for the log and the status window: "in the keyring", "in <folder> (…)", or
  // "for this run only (…)".
  std::string whereText() const;
};

}  // namespace zuzoze
