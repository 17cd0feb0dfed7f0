#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Where a completion ran and what it could see there.
struct Seen {
  std::error_code error;
  bool onCaller = false;
  bool onQueue = false;
  NetworkConnectionState state = NetworkConnectionState::setup;  // read inside the completion
};

// Runs `use` on a thread of its own; false when it did not return (a completion run under the
// connection's lock that reads state() never does). A stuck thread is left behind, failed.
bool returns(std::function<void()> use) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([use = std::move(use), done] {
    use();
    done->set_value();
  }).detach();
  return future.wait_for(testing::kWaitLimit) == std::future_status::ready;
}

// What is asked of a connection before it started is refused on the owner's queue once it
// starts, or on a queue of the connection's own when it is cancelled first; never on the caller's
// thread and never under the connection's lock.
TEST(NetworkConnection, WhatIsAskedBeforeStartIsRefusedOffTheCallersThread) {
  enum class Ask { receive, send };
  enum class Then { start, cancel };
  struct Row {
    const char* name;
    Ask ask;
    Then then;
  };
  const Row rows[] = {{"receive, then start", Ask::receive, Then::start},
                      {"send, then start", Ask::send, Then::start},
                      {"receive, then cancel", Ask::receive, Then::cancel},
                      {"send, then cancel", Ask::send, Then::cancel}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DispatchQueue queue("velmora.kelo.mac.gateway");
    auto connection = NetworkConnection::make("127.0.0.1", testing::unusedLoopbackPort(), NetworkParameters{});
    testing::Waiter<Seen> seen;
    testing::Waiter<NetworkConnectionState> ended;
    connection->setStateHandler([promise = ended.promise, weak = std::weak_ptr(connection)](
                                    NetworkConnectionState state, std::error_code) {
      if (state != NetworkConnectionState::cancelled) return;
      auto live = weak.lock();
      promise->set_value(live ? live->state() : state);  // readable from inside the handler
    });
    auto report = [promise = seen.promise, queue, weak = std::weak_ptr(connection)](std::thread::id caller,
                                                                                     std::error_code error) {
      Seen what{error, std::this_thread::get_id() == caller, queue.isCurrent()};
      if (auto live = weak.lock()) what.state = live->state();
      promise->set_value(what);
    };
    ASSERT_TRUE(returns([&] {
      const auto caller = std::this_thread::get_id();
      if (row.ask == Ask::receive) {
        connection->receive(1, 16, [report, caller](std::optional<Bytes>, bool, std::error_code error) {
          report(caller, error);
        });
      } else {
        connection->send(Bytes{1, 2, 3}, [report, caller](std::error_code error) { report(caller, error); });
      }
      if (row.then == Then::start) {
        connection->start(queue);
      } else {
        connection->cancel();
      }
    }));
    const auto what = seen.get();
    ASSERT_TRUE(what);
    EXPECT_EQ(what->error, std::make_error_code(std::errc::not_connected));
    EXPECT_FALSE(what->onCaller);
    EXPECT_EQ(what->onQueue, row.then == Then::start);
    if (row.then == Then::cancel) {
      EXPECT_EQ(ended.get(), NetworkConnectionState::cancelled);
    }
    connection->cancel();
  }
}

// A plain connection writes what the socket takes at once and waits for room for the rest; its
// reads take what has come, up to their maximum, and report the peer's close as the end.
TEST(NetworkConnection, LargeWritesArriveWholeAndReadsTakeWhatCame) {
  asio::io_context local;
  asio::ip::tcp::acceptor acceptor(local, {asio::ip::make_address("127.0.0.1"), 0});
  DispatchQueue queue("velmora.test.connection");
  auto connection = NetworkConnection::make("127.0.0.1", acceptor.local_endpoint().port(), NetworkParameters{});
  testing::Waiter<void> ready;
  connection->setStateHandler([promise = ready.promise, once = std::make_shared<std::once_flag>()](
                                  NetworkConnectionState state, std::error_code) {
    if (state == NetworkConnectionState::ready) std::call_once(*once, [&] { promise->set_value(); });
  });
  connection->start(queue);
  asio::ip::tcp::socket peer(local);
  acceptor.accept(peer);
  ASSERT_TRUE(testing::arrives(ready.future));

  Bytes large(16 << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + i / 4099);
  const Bytes small(100, 0x5a);
  testing::Waiter<std::error_code> first;
  testing::Waiter<std::error_code> second;
  connection->send(large, first.callback());
  connection->send(small, second.callback());
  Bytes arrived(large.size() + small.size());
  asio::read(peer, asio::buffer(arrived));
  EXPECT_EQ(first.get(), std::optional(std::error_code()));
  EXPECT_EQ(second.get(), std::optional(std::error_code()));
  EXPECT_TRUE(std::equal(large.begin(), large.end(), arrived.begin()));
  EXPECT_TRUE(std::equal(small.begin(), small.end(), arrived.begin() + static_cast<std::ptrdiff_t>(large.size())));

  const Bytes sent(200'000, 0x33);
  asio::write(peer, asio::buffer(sent));
  peer.close();
  Bytes received;
  for (;;) {
    struct Read {
      std::optional<Bytes> bytes;
      bool complete;
    };
    testing::Waiter<Read> read;
    connection->receive(1, NetworkConnection::maxReceive,
                        [promise = read.promise](std::optional<Bytes> bytes, bool complete, std::error_code error) {
                          EXPECT_FALSE(error) << error.message();
                          promise->set_value(Read{std::move(bytes), complete});
                        });
    auto got = read.get();
    ASSERT_TRUE(got.has_value());
    if (got->bytes) {
      EXPECT_LE(got->bytes->size(), NetworkConnection::maxReceive);
      received.insert(received.end(), got->bytes->begin(), got->bytes->end());
    }
    if (got->complete) break;
  }
  EXPECT_EQ(received, sent);
  connection->cancel();
}

}  // namespace
}  // namespace velmora
