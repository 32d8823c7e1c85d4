#pragma once
// What a session needs of the host besides its link, its injector and the host controller, as
// five roles. The system's (`StreamingSession::Environment::system(desktop)`) reach the desktop; tests
// stand in for them. A role never calls back into the session and holds no session alive.
#include <QImage>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/capture/CaptureSource.h"
#include "app/host/capture/DisplayCatalog.h"
#include "app/host/services/HostSound.h"
#include "kit/protocol/WakeInfo.h"

namespace vzhost {

// The host's displays.
class SessionDisplays {
 public:
  virtual ~SessionDisplays() = default;
  // The displays as they are now, with `testDisplays` test displays added. On the main actor:
  // the system's keeps one connection for the session's questions.
  virtual std::vector<HostDisplay> list(int testDisplays) = 0;
  // A capture source for one display, not yet started; on the stream sequence.
  virtual std::shared_ptr<CaptureSource> source(std::uint32_t displayID, bool hdr, bool fullChroma) = 0;
  // A preview of a display at most `maxWidth` wide, on a thread of the session's own. A real
  // display's picture opens the screen, which may wait for the desktop's sharing dialog.
  virtual QImage picture(const HostDisplay& display, int maxWidth) = 0;
  // Whether opening the screen now would wait for that dialog; never waits, any thread.
  virtual bool sharingAwaited() = 0;
};

// Time as the session reads it; any thread.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  // Seconds, monotonic.
  virtual double uptime() = 0;
  // The waits of the display choice.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // The wall clock in microseconds, as the client's clock answers are read.
  virtual std::int64_t wallMicros() = 0;
};

// The computer's sound and the client's microphone; on the session's threads (turned on and off
// on the services' sequence, whose wait for the sound server is limited).
class SessionSound {
 public:
  virtual ~SessionSound() = default;
  // The output the client's microphone plays into (`name`, or the chosen default); none when
  // there is none to offer.
  virtual std::optional<OutputDevice> micOutput(const std::optional<std::string>& name) = 0;
  virtual std::unique_ptr<MicOutput> makeMicOutput(const OutputDevice& device) = 0;
  // The computer's sound (or a test tone) encoded at `bitrate`, each packet handed to `send`.
  virtual std::unique_ptr<ComputerSound> makeSound(bool testTone, int bitrate, SoundSend send) = 0;
};

// What the welcome tells the client of this host; on the stream sequence, for the hello.
class HostIdentity {
 public:
  virtual ~HostIdentity() = default;
  virtual std::string hostName() = 0;
  // How to wake this computer later; none when no interface can say.
  virtual std::optional<zuzoze::WakeInfo> wakeInfo() = 0;
};

// The privacy covers over the host's screens. `canCover` any thread; the steps on the main
// actor, the session making the hop.
class PrivacyCovers {
 public:
  virtual ~PrivacyCovers() = default;
  virtual bool canCover() = 0;
  // A session that asked for covers began (`dryRun`: covers drawn, nothing locked); false where
  // they cannot be put up now (another host covers the display, say): not granted.
  virtual bool begin(bool dryRun) = 0;
  // That session ended.
  virtual void end() = 0;
  // A main session without covers ended.
  virtual void otherSessionEnded() = 0;
};

}  // namespace vzhost
