#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>

#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/NetTestSupport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

std::unique_ptr<ChildProcess> startPeer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VELMORA_PEER);
  std::string error;
  auto child = ChildProcess::start({arguments, {}, {}}, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

JSONValue nextEvent(ChildProcess& child) {
  auto line = child.readLine(10s);
  EXPECT_TRUE(line) << "no event line";
  if (!line) return {};
  auto event = JSONValue::parse(*line);
  EXPECT_TRUE(event) << *line;
  return event ? *event : JSONValue{};
}

// Registers a device over a plain socket and returns the code the gateway gave it.
std::optional<std::string> registerDevice(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  // A gateway that never answers fails the read instead of hanging the test.
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto line = GatewayWire::encode({"uniqueId", JSONValue::Object{{"deviceId", JSONValue("device-a")}}});
  if (!line) return std::nullopt;
  asio::write(socket, asio::buffer(*line));
  GatewayLineDecoder decoder(static_cast<std::int64_t>(GatewayWire::lineLimit));
  std::vector<GatewayEvent> events;
  std::array<std::uint8_t, 4096> chunk{};
  while (true) {
    for (const auto& event : events) {
      if (event.event == "uniqueId" && event.data.asString()) return *event.data.asString();
    }
    std::error_code error;
    const auto got = socket.read_some(asio::buffer(chunk), error);
    if (error) return std::nullopt;
    auto decoded = decoder.append(ByteView(chunk.data(), got));
    if (!decoded) return std::nullopt;
    events.insert(events.end(), decoded->begin(), decoded->end());
  }
}

TEST(VelmoraPeerNetTest, GatewayListensRegistersAndEndsOnTerm) {
  auto peer = startPeer({"gateway", "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(peer);
  const JSONValue listening = nextEvent(*peer);
  ASSERT_EQ(*listening.findString("event"), "listening");
  EXPECT_EQ(*listening.findString("host"), "127.0.0.1");
  const auto port = listening.findInteger("port");
  ASSERT_TRUE(port);
  ASSERT_GT(*port, 0);
  EXPECT_TRUE(listening.findInteger("time_us"));

  const auto code = registerDevice(static_cast<std::uint16_t>(*port));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 9u);

  peer->signal(SIGTERM);
  const JSONValue end = nextEvent(*peer);
  EXPECT_EQ(*end.findString("event"), "end");
  EXPECT_EQ(*end.findString("reason"), "stopped");
  EXPECT_EQ(peer->wait(10s), 0);
}

TEST(VelmoraPeerNetTest, GatewayOnAFixedPortInUseFails) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  auto peer = startPeer({"gateway", "--listen", "127.0.0.1:" + std::to_string(taken.local_endpoint().port())});
  ASSERT_TRUE(peer);
  const JSONValue error = nextEvent(*peer);
  EXPECT_EQ(*error.findString("event"), "error");
  EXPECT_EQ(*error.findString("reason"), "listen_failed");
  EXPECT_EQ(peer->wait(10s), 1);
}

TEST(VelmoraPeerNetTest, ExitStatusTellsUsageFromFailure) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string reason;  // of the last error event
    int status;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  const Case cases[] = {
      {{"gateway"}, {}, "usage", 2},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "123456789", "--fps", "25"}, {}, "usage", 2},
      {{"host", "--gateway", closed}, {"DISPLAY="}, "no_display", 1},
      {{"view", "--gateway", closed, "--target", "123456789"}, {}, "gateway_failed", 1},
  };
  for (const auto& c : cases) {
    auto arguments = c.arguments;
    arguments.insert(arguments.begin(), VELMORA_PEER);
    std::string error;
    auto peer = ChildProcess::start({arguments, c.environment, {}}, &error);
    ASSERT_NE(peer, nullptr) << error;
    std::string reason;
    while (auto line = peer->readLine(30s)) {
      auto event = JSONValue::parse(*line);
      ASSERT_TRUE(event) << *line;
      if (*event->findString("event") == "error") reason = *event->findString("reason");
    }
    EXPECT_EQ(reason, c.reason) << c.arguments[0];
    EXPECT_EQ(peer->wait(10s), c.status) << c.arguments[0];
  }
}

}  // namespace
}  // namespace velmora
