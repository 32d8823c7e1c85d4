#include "app/CommandLine.h"

#include "app/update/Updater.h"
#include "kit/update/AppBundle.h"

namespace vzapp {

Query query(const std::vector<std::string>& arguments) {
  bool version = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return Query::help;
    version = version || arguments[i] == "--version";
  }
  return version ? Query::version : Query::none;
}

std::vector<std::string> toolkitArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0 && (arguments[i] == "--display" || arguments[i] == "--name")) {
      ++i;  // and its value
      continue;
    }
    out.push_back(arguments[i]);
  }
  return out;
}

std::string usage() {
  return R"(usage: vuzorud [options]
Every launch shares this computer (the host role, behind its tray icon); the client role opens
its window unless the launch asks only for the host. While a copy runs for this user (or for the
same --state folder), a later launch hands it its options: that copy opens its client window,
with the --link given, and the later launch ends.

  --help, -h                 print this text and exit
  --version                  print the version and exit

Both roles:
  --state DIR                keep identity, paired devices and settings in this owner-only
                             folder instead of the keyring
  --allow-loopback           the link may use loopback paths
  --force-relay              the link stays on the rendezvous service's relay
  --no-clipboard             no clipboard sharing
  --exit-after SECONDS       quit after this many seconds
  --window-system wayland|x11   windows on the Wayland compositor itself or through XWayland
                             (default: on Wayland on a Wayland desktop, else on X11)

Host (sharing this computer):
  --source display|test-pattern   picture source (default: the saved setting)
  --desktop x11|wayland      capture and drive the X server, or the Wayland desktop through its
                             portals (default: Wayland in a Wayland session, else X11)
  --service URL              rendezvous service address (default: the saved setting)
  --pair                     open a pairing window once the link has started
  --remove-device ID|all     remove the paired devices whose id begins with ID, or all of them
  --remove-after SECONDS     delay before that removal (0)
  --link-log FILTER          networking log filter, "off" for none (derurid=info)
  --input inject|move-only|dry-run   what the client's input does (inject)
  --fps N                    frame rate when the client asks for none, 1 to 120 (60)
  --max-bitrate MBPS         highest bitrate in megabits per second (40)
  --simulate-drops N         treat every N-th frame as dropped
  --log-file PATH            also write the host log to this file, made or emptied; anything but a
                             regular file of this user's is left as it is
  --show-window              open the status window at launch
  --display ID               display to capture
  --list-displays            list the displays to the log and quit
  --list-windows             list the windows to the log and quit
  --raise-window ID          bring that window to the front, list the windows and quit
  --no-follow-pointer        display switching does not follow the pointer
  --no-follow-focus          display switching does not follow the focused window
  --no-audio                 do not offer this computer's sound
  --no-mic                   do not offer the client's microphone
  --mic-device NAME          output device for the client's microphone
  --sound-devices            list the sound output devices to the log and quit
  --test-sound               replace this computer's sound by a test tone
  --test-displays N          simulated test displays, 0 to 6
  --request-permissions      check screen capture and input permissions at launch
  --record-gestures SECONDS  log scroll and gesture events for that long
  --self-test-gestures [dock] [notification]   gesture self-test against a probe window
  --self-test-pen [virtual]  pen self-test
  --snapshot-status PATH     render the status window into this PNG file

Client (controlling another computer):
  --link LINK                pair with this vuzorud://pair link
  --link-file PATH           the same, the link read from a file
  --host NAME                connect to this saved host
  --connect                  connect to the most recent saved host
  --keys shortcuts|literal|position   key mapping instead of the host's saved one
  --virtual-display          ask the host for a display of the window's shape
  --extra-displays           open the host's other displays in windows of their own
  --frame-rate N             wanted frame rate
  --hdr                      ask for HDR
  --chroma444                ask for full 4:4:4 colour
  --bitrate MBPS             wanted bitrate in megabits per second
  --scale S                  wanted picture scale
  --fullscreen               session window in full screen
  --system-keys              capture system shortcuts from the start
  --name NAME                this device's name on the link (default: the host name)
  --snapshot-frame PATH      write one received picture to this PNG file
Scripted test actions of the client:
  --press-after SECONDS      time of the next --press
  --press USAGE[+USAGE…]     key chord as hexadecimal USB HID usages
  --host-platform NAME       treat the host as this platform
  --swipe-after SECONDS      time of the --swipe
  --swipe F,DX,DY            trackpad swipe with F fingers over DX, DY
  --capture-after SECONDS    take mouse capture
  --close-after SECONDS      close the stowed session's small window (repeatable)
  --resume-after SECONDS     resume the stowed session
  --close-extra-after SECONDS   close the first extra display's window
  --quality-after T,B,S      at T seconds set bitrate B (0: automatic) and scale S (repeatable)
  --show-quality-after SECONDS  show the quality card
  --drag-stow T,DX,DY,S      at T drag the stow window by DX, DY over S seconds (repeatable)
  --snapshot-stow PATH       write the stow panel's window to this PNG file

Development builds only (elsewhere they are reported and ignored):
  --tcp-listen [HOST:]PORT   host on the development TCP link; a client also pairs with its
                             vuzorud://dev link
  --auto-approve-pairing     approve every pairing request without asking
  --answer-pairing approve|deny|CODE   answer pairing requests in place of the owner
  --answer-after SECONDS     after this long (3)
  --snapshot-pairing PATH    accepted; nothing is rendered yet
)";
}

// Not the shared updater's: that one starts its clock.
std::string versionText() { return "Kuv Plim " + vzupdate::Updater::versionLine(zuzoze::AppBundle::mainPath(), std::nullopt); }

}  // namespace vzapp
