#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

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

}  // namespace
}  // namespace velmora
