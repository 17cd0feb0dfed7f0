#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "KeloMacCore/Platform/X11Connection.hpp"
#include "KeloMacCore/Platform/X11HostDisplay.hpp"
#include "Support/Waiter.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::XvfbServer;

// Threads of this process that carry the display thread's name.
int displayThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == X11HostDisplay::threadName) ++count;
  }
  return count;
}

bool displayThreadsBecome(int count, std::chrono::milliseconds limit = testing::kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (displayThreads() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Drops the handle on a thread of its own; true when the drop returned within the limit, so
// that a destructor that hangs fails the test instead of hanging it.
bool dropsWithin(std::shared_ptr<X11HostDisplay> display, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto dropped = done->get_future();
  std::thread([display = std::move(display), done]() mutable {
    display.reset();
    done->set_value();
  }).detach();
  return testing::arrives(dropped, limit);
}

class X11HostDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server = XvfbServer::start(&error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_EQ(displayThreads(), 0);
  }

  // Runs `question` on the display's thread and hands back its answer.
  template <class Question>
  static auto ask(X11HostDisplay& display, Question question) {
    using Answer = decltype(question(std::shared_ptr<X11Connection>()));
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    display.perform([answer, question](X11HostDisplay::Link& link) { answer->set_value(question(link.connection())); });
    return future;
  }

  std::unique_ptr<XvfbServer> server;
  const std::chrono::milliseconds bound = X11HostDisplay::finishLimit + X11HostDisplay::interruptLimit;
};

TEST_F(X11HostDisplayTest, DroppingTheHandleRunsTheGivenWorkAndEndsTheThreadBeforeItReturns) {
  auto display = X11HostDisplay::open(server->display());
  auto opened = ask(*display, [](const std::shared_ptr<X11Connection>& connection) { return connection != nullptr; });
  auto last = ask(*display, [](const std::shared_ptr<X11Connection>& connection) {
    return connection && connection->monitors().has_value();
  });
  ASSERT_TRUE(dropsWithin(std::move(display), testing::kWaitLimit));
  EXPECT_EQ(displayThreads(), 0) << "the thread outlived its handle";
  ASSERT_TRUE(testing::arrives(last, 0ms)) << "work given before the drop did not run";
  EXPECT_TRUE(opened.get());
  EXPECT_TRUE(last.get());
}

TEST_F(X11HostDisplayTest, AServerThatStopsAnsweringDoesNotHoldUpTheDrop) {
  // Stuck in a request on an open connection: breaking the connection ends the request and the
  // thread. Stuck opening the display: the thread is left to end once the server answers again.
  for (bool stuckOpening : {false, true}) {
    SCOPED_TRACE(stuckOpening ? "stuck opening" : "stuck in a request");
    std::shared_ptr<X11HostDisplay> display;
    std::future<bool> request;
    if (stuckOpening) {
      server->freeze();
      display = X11HostDisplay::open(server->display());
    } else {
      display = X11HostDisplay::open(server->display());
      auto opened =
          ask(*display, [](const std::shared_ptr<X11Connection>& connection) { return connection != nullptr; });
      ASSERT_TRUE(testing::arrives(opened));
      ASSERT_TRUE(opened.get());
      server->freeze();
      request = ask(*display, [](const std::shared_ptr<X11Connection>& connection) {
        return connection && connection->monitors().has_value();
      });
    }
    ASSERT_TRUE(dropsWithin(std::move(display), bound + testing::kWaitLimit)) << "the drop waited on the server";
    if (!stuckOpening) {
      EXPECT_EQ(displayThreads(), 0) << "the thread outlived its handle";
      ASSERT_TRUE(testing::arrives(request, 0ms));
      EXPECT_FALSE(request.get()) << "the request on the broken connection answered";
    }
    server->thaw();
    EXPECT_TRUE(displayThreadsBecome(0)) << "the thread never ended";
  }
}

}  // namespace
}  // namespace velmora
