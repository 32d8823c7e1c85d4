#pragma once
// One I/O thread with its io_context, shared by a development link and every
// session it makes. Sessions hold it, so it outlives their sockets; the last
// holder may let go of it from any thread, the I/O thread included.
#include <boost/asio/io_context.hpp>
#include <memory>

namespace zuzoze {

class IoRuntime {
 public:
  static std::shared_ptr<IoRuntime> make();
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context();

 private:
  struct Impl;
  IoRuntime();
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuzoze
