#pragma once
// What a launch hands the copy already running for its folder (see InstanceGate.h), and what
// that copy does with it. Only what the running copy can act on goes over: the client's link,
// saved host or last host, and the status window. A launch asking for anything else (another
// picture source, other session settings, another service) says what cannot be handed over
// and fails: quietly dropped, it would look done.
#include <optional>
#include <string>
#include <vector>

namespace vzapp {

// The host's one-shot modes (the listings and the self-tests) run in a process of their own,
// beside a running copy: they make no link and keep no state.
bool runsOnItsOwn(const std::vector<std::string>& arguments);

// Why a --link-file of the launch cannot be read, naming the file; empty when every one can. The
// same for a first launch as for a later one, before either starts anything.
std::string linkFileError(const std::vector<std::string>& arguments);

struct HandOff {
  std::vector<std::string> message;  // what goes to the running copy
  std::vector<std::string> refused;  // the options it cannot act on
  std::string error;                 // a --link-file that cannot be read
};
// Element 0 of `arguments` is the program path. A --link-file is read here, relative to this
// launch's folder and bounded, and goes over as its link.
HandOff handOff(const std::vector<std::string>& arguments);

// What the running copy is asked: nothing when `message` is none a launch sends.
struct LaterLaunch {
  std::optional<std::string> link;
  std::optional<std::string> host;
  bool connectLast = false;
  bool showWindow = false;
  // The client window opens for a link, a host or a plain launch; --show-window alone opens
  // only the status window.
  bool opensClient() const { return link || host || connectLast || !showWindow; }
};
std::optional<LaterLaunch> readHandOff(const std::vector<std::string>& message);

// Takes each --link and its value out of the process's visible arguments (/proc/<pid>/cmdline,
// which every local user can read): the arguments after it move up, the freed end is zeros.
// Call once the arguments are copied.
void hideSecrets(int argc, char** argv);

}  // namespace vzapp
