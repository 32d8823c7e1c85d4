#include "kit/link/tcp/IoRuntime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <optional>
#include <thread>

namespace zuzoze {

struct IoRuntime::Impl {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
};

std::shared_ptr<IoRuntime> IoRuntime::make() { return std::shared_ptr<IoRuntime>(new IoRuntime()); }

IoRuntime::IoRuntime() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

IoRuntime::~IoRuntime() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    // Released from one of its own handlers: the context cannot be destroyed
    // under its own feet, so another thread waits for it to unwind.
    std::thread([impl = std::move(impl_)] { impl->thread.join(); }).detach();
  } else {
    impl_->thread.join();
  }
}

boost::asio::io_context& IoRuntime::context() { return impl_->io; }

}  // namespace zuzoze
