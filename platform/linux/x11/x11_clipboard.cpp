// The CLIPBOARD selection over its own X connection. All X work happens on the event thread:
// callers queue a request, wake the thread through a pipe and wait for the answer. Changes of
// owner are counted from XFixes selection events; our own taking is counted by setText itself.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/Handles.h"
#include "platform/linux/Handles.h"
#include "platform/Clipboard.h"
#include "platform/linux/x11/X11Desktop.h"
#include "platform/linux/x11/XDisplay.h"

namespace platform {
namespace {

constexpr auto kReadTimeout = std::chrono::seconds(1);

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(platform::UniqueXDisplay display, int fixesEvent)
      : owned_(std::move(display)), dpy_(owned_.get()), fixesEvent_(fixesEvent) {
    Display* d = dpy_;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    auto atom = [d](const char* n) { return XInternAtom(d, n, False); };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    property_ = atom("VZ_CLIPBOARD");
    offered_ = {targets_, utf8_, atom("TEXT"), atom("text/plain;charset=utf-8")};
    XFixesSelectSelectionInput(d, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(d);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    wakeOwned_[0].reset(wake_[0]);
    wakeOwned_[1].reset(wake_[1]);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard g(lock_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    XDestroyWindow(dpy_, window_);
  }

  std::int64_t changeCount() override {
    std::lock_guard g(lock_);
    return changeCount_;
  }

  std::vector<std::string> types() override {
    std::vector<std::string> names;
    auto data = read(targets_);
    if (!data) return names;
    std::vector<Atom> atoms(data->size() / sizeof(Atom));
    std::memcpy(atoms.data(), data->data(), atoms.size() * sizeof(Atom));
    callOnThread([&] {
      for (Atom a : atoms)
        if (UniqueXReply<char> n{a ? XGetAtomName(dpy_, a) : nullptr}) names.push_back(n.get());
    });
    return names;
  }

  std::optional<std::string> text() override { return read(utf8_); }

  void setText(const std::string& text) override {
    {
      std::lock_guard g(lock_);
      ++changeCount_;
      ours_ = text;
      commands_.push_back([this] {
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
          std::lock_guard g2(lock_);
          ours_.reset();
        }
      });
    }
    wake();
  }

 private:
  // What a read waits for: the selection converted to `target` into our property.
  struct Read {
    Atom target = None;
    bool incremental = false;
    std::string data;
    bool done = false;
    bool ok = false;
    std::chrono::steady_clock::time_point deadline;
  };

  void wake() {
    if (wake_[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = write(wake_[1], &c, 1);
    }
  }

  // Runs `f` on the event thread and waits for it.
  void callOnThread(const std::function<void()>& f) {
    bool done = false;
    std::unique_lock l(lock_);
    commands_.push_back([&] {
      f();
      std::lock_guard g(lock_);
      done = true;
      changed_.notify_all();
    });
    wake();
    changed_.wait(l, [&] { return done || stopping_; });
  }

  std::optional<std::string> read(Atom target) {
    std::lock_guard one(readLock_);  // one conversion at a time
    std::unique_lock l(lock_);
    if (ours_) {
      if (target == utf8_) return ours_;
      std::string atoms(reinterpret_cast<const char*>(offered_.data()), offered_.size() * sizeof(Atom));
      return atoms;
    }
    read_ = Read{target, false, {}, false, false, std::chrono::steady_clock::now() + kReadTimeout};
    commands_.push_back([this, target] { XConvertSelection(dpy_, clipboard_, target, property_, window_, CurrentTime); });
    wake();
    changed_.wait_until(l, read_->deadline, [&] { return read_->done || stopping_; });
    std::optional<std::string> out;
    if (read_->done && read_->ok) out = std::move(read_->data);
    read_.reset();
    return out;
  }

  void finishRead(bool ok) {
    std::lock_guard g(lock_);
    if (!read_) return;
    read_->done = true;
    read_->ok = ok;
    changed_.notify_all();
  }

  // Our property's value, deleted as it is read; nothing when it is missing.
  std::optional<std::pair<Atom, std::string>> takeProperty() {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, window_, property_, 0, 0x1fffffff, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success)
      return std::nullopt;
    UniqueXReply<unsigned char> held{data};
    std::string bytes;
    if (data) {
      // Xlib hands 32-bit items as longs.
      const std::size_t size = format == 32 ? sizeof(long) : std::size_t(format / 8);
      bytes.assign(reinterpret_cast<const char*>(data), items * size);
    }
    if (type == None) return std::nullopt;
    return std::pair{type, std::move(bytes)};
  }

  void run() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard g(lock_);
        if (stopping_) break;
        commands.swap(commands_);
      }
      for (auto& c : commands) c();
      XFlush(dpy_);
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      {
        std::lock_guard g(lock_);
        if (!commands_.empty() || stopping_) continue;
      }
      poll(fds, wake_[0] >= 0 ? 2 : 1, 200);
      if (wake_[0] >= 0 && (fds[1].revents & POLLIN)) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == fixesEvent_ + XFixesSelectionNotify) {
      auto& e = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (e.owner != window_) {
        std::lock_guard g(lock_);
        ++changeCount_;
        ours_.reset();
      }
      return;
    }
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case SelectionClear: {
        std::lock_guard g(lock_);
        ours_.reset();
        break;
      }
      case SelectionNotify: {
        bool incremental = false;
        std::optional<std::pair<Atom, std::string>> value;
        {
          std::lock_guard g(lock_);
          if (!read_ || read_->done || ev.xselection.target != read_->target) return;
        }
        if (ev.xselection.property != None) value = takeProperty();
        if (value && value->first == incr_) {
          incremental = true;  // chunks follow as new values of the property
          std::lock_guard g(lock_);
          read_->incremental = true;
        }
        if (!incremental) {
          if (value) {
            std::lock_guard g(lock_);
            read_->data = std::move(value->second);
          }
          finishRead(value.has_value());
        }
        break;
      }
      case PropertyNotify: {
        if (ev.xproperty.atom != property_ || ev.xproperty.state != PropertyNewValue) return;
        {
          std::lock_guard g(lock_);
          if (!read_ || read_->done || !read_->incremental) return;
        }
        auto chunk = takeProperty();
        if (!chunk) return finishRead(false);
        if (chunk->second.empty()) return finishRead(true);  // the last, empty chunk
        std::lock_guard g(lock_);
        read_->data += chunk->second;
        break;
      }
      default: break;
    }
  }

  // Answers another client's request for our text.
  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    std::optional<std::string> text;
    {
      std::lock_guard g(lock_);
      text = ours_;
    }
    const Atom property = r.property == None ? r.target : r.property;  // obsolete clients give none
    const bool offered = std::find(offered_.begin(), offered_.end(), r.target) != offered_.end();
    if (text && r.selection == clipboard_ && offered) {
      if (r.target == targets_) {
        XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered_.data()), int(offered_.size()));
        reply.property = property;
      } else if (long(text->size()) < XExtendedMaxRequestSize(dpy_) * 4 - 1024 ||
                 long(text->size()) < XMaxRequestSize(dpy_) * 4 - 1024) {
        XChangeProperty(dpy_, r.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text->data()), int(text->size()));
        reply.property = property;
      }
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  platform::UniqueXDisplay owned_;
  Display* dpy_;
  const int fixesEvent_;
  Window window_ = None;
  Atom clipboard_, targets_, utf8_, incr_, property_;
  std::vector<Atom> offered_;
  int wake_[2] = {-1, -1};
  base::UniqueFd wakeOwned_[2];

  std::mutex readLock_;
  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  bool stopping_ = false;
  std::int64_t changeCount_ = 0;
  std::optional<std::string> ours_;  // our text while we own the clipboard
  std::deque<std::function<void()>> commands_;
  std::optional<Read> read_;

  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace

std::shared_ptr<Clipboard> x11::openClipboard(const std::string& display) {
  platform::UniqueXDisplay d{x11::openDisplay(display)};
  if (!d) return nullptr;
  int event, error;
  if (!XFixesQueryExtension(d.get(), &event, &error)) return nullptr;
  return std::make_shared<X11Clipboard>(std::move(d), event);
}

}  // namespace platform
