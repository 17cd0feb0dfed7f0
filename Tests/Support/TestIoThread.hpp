#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>
#include <thread>

#include "Support/Waiter.hpp"

namespace velmora::testing {

// Opens the acceptor on 127.0.0.1 at a port the kernel picks (every test listener does).
inline void listenOnLoopback(asio::ip::tcp::acceptor& acceptor) {
  asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
  acceptor.open(local.protocol());
  acceptor.bind(local);
  acceptor.listen();
}

// Opens the acceptor at a given address and port, as a service standing in for one of an
// installation's (at its fixed port) listens; throws std::system_error when it cannot bind.
inline void listenAt(asio::ip::tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
  asio::ip::tcp::endpoint local(asio::ip::make_address(address), port);
  acceptor.open(local.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(local);
  acceptor.listen();
}

// An io_context of its own on one thread, so a test server never competes with the engine's
// queues and everything it does runs in one order.
class TestIoThread {
 public:
  TestIoThread() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~TestIoThread() { stop(); }
  TestIoThread(const TestIoThread&) = delete;
  TestIoThread& operator=(const TestIoThread&) = delete;

  // Runs the work on the thread and waits for it (never call from the thread itself); a thread
  // that does not get to it in time fails the running test instead of hanging it.
  template <typename F>
  void sync(F work) {
    if (!runPosted([this](auto job) { asio::post(io, std::move(job)); }, work))
      ADD_FAILURE() << "the test server's thread did not run the work in time";
  }

  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io.stop();
    thread_.join();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace velmora::testing
