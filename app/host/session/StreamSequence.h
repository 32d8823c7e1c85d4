#pragma once
// The one owner of a session's stream changes. Starting the source, restarts, resizes, display
// switches and source switches run here one at a time, in the order asked, on a thread of the
// sequence's own; no two ever overlap, whoever asked (the receive loop, the display follower's
// watchers, the host controller). The receive loop waits only for the hello (`run`); the rest
// only queue theirs (`post`), so neither the client's pings nor the main actor ever wait on a
// change that itself hops to the main actor. The session's services keep one of their own for
// the work that waits on the desktop or the sound server.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vzhost {

class StreamSequence {
 public:
  explicit StreamSequence(const std::string& threadName);
  // Closes.
  ~StreamSequence();
  StreamSequence(const StreamSequence&) = delete;
  StreamSequence& operator=(const StreamSequence&) = delete;

  // Queues `work`; dropped once closed.
  void post(std::function<void()> work);
  // Runs `work` in its turn and waits for it (at once when called from the sequence itself);
  // what it throws reaches the caller. False when the sequence closed before it could run.
  bool run(const std::function<void()>& work);
  // Drops what waits, lets the change under way end, and ends the thread; nothing runs after.
  // Called from the sequence itself, it returns at once and the thread ends after its job.
  void close();
  bool onSequence() const { return std::this_thread::get_id() == id_; }

 private:
  struct Queue;
  const std::shared_ptr<Queue> queue_;  // shared with the thread, which may outlive a self-close
  std::thread thread_;
  const std::thread::id id_;
};

}  // namespace vzhost
