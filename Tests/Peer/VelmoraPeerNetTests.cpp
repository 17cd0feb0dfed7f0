/*
 * Runs the peer program as a child process and checks it from outside, through its JSON event
 * lines, its sockets and its exit status. The gateway tests first wait for the listening event,
 * since only then are the port and the root file ready to use, then act as a client and finally
 * send SIGTERM. Other tests provoke failures and compare the reported reason and status. Socket
 * work and reads of the child's output are meant to be bounded, so that a silent peer fails a
 * test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

// Puts the program path in front of the arguments and adds nothing to the environment. A failed
// start is recorded here but still returns null, because a fatal assertion cannot be used in a
// function that returns a value; each caller therefore asserts the pointer itself.
std::unique_ptr<ChildProcess> startPeer(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), VELMORA_PEER);
  std::string error;
  auto child = ChildProcess::start({arguments, {}, {}}, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

// Takes exactly one line from the child, so calls must follow the order in which events are
// printed. A missing or malformed line is recorded as a test failure and yields a default
// JSONValue.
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
  // Lives outside the loop because one read may end in the middle of a line; the rest arrives with
  // a later append().
  GatewayLineDecoder decoder(static_cast<std::int64_t>(GatewayWire::lineLimit));
  std::vector<GatewayEvent> events;
  std::array<std::uint8_t, 4096> chunk{};
  while (true) {
    // Looks through what has been decoded so far before reading again, so the first pass finds
    // nothing and goes straight to the read. Events with another name, or whose data is not a
    // string, are passed over.
    for (const auto& event : events) {
      if (event.event == "uniqueId" && event.data.asString()) return *event.data.asString();
    }
    std::error_code error;
    const auto got = socket.read_some(asio::buffer(chunk), error);
    // A connection closed by the gateway also arrives here as an error, so the loop cannot spin on
    // empty reads.
    if (error) return std::nullopt;
    auto decoded = decoder.append(ByteView(chunk.data(), got));
    if (!decoded) return std::nullopt;
    events.insert(events.end(), decoded->begin(), decoded->end());
  }
}

TEST(VelmoraPeerNetTest, GatewayListensRegistersAndEndsOnTerm) {
  // Port 0 lets the system pick a free port, so the real one has to be taken from the listening
  // event.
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

  // The peer blocks SIGTERM and collects it with sigwait, which turns it into a stop request. That
  // is why an end event and status 0 are expected instead of death by signal.
  peer->signal(SIGTERM);
  const JSONValue end = nextEvent(*peer);
  EXPECT_EQ(*end.findString("event"), "end");
  EXPECT_EQ(*end.findString("reason"), "stopped");
  EXPECT_EQ(peer->wait(10s), 0);
}

TEST(VelmoraPeerNetTest, GatewayOnAFixedPortInUseFails) {
  asio::io_context io;
  // Binds and listens on a port chosen by the system. It must stay in scope until the peer has
  // exited, or the port would be free again.
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  auto peer = startPeer({"gateway", "--listen", "127.0.0.1:" + std::to_string(taken.local_endpoint().port())});
  ASSERT_TRUE(peer);
  const JSONValue error = nextEvent(*peer);
  EXPECT_EQ(*error.findString("event"), "error");
  EXPECT_EQ(*error.findString("reason"), "listen_failed");
  EXPECT_EQ(peer->wait(10s), 1);
}

// The gateway's managed relay node is reached over TLS verified against the root the gateway
// wrote, for the address it was given (no name), and admits no room the gateway did not grant.
TEST(VelmoraPeerNetTest, GatewayServesItsManagedRelayNodeUnderItsRootAndRefusesUngrantedRooms) {
  test::TempDirectory folder;
  const std::string root = (folder.path() / "root.pem").string();
  // Chosen before the start because the relay address is passed as an argument and the test later
  // connects to the same port.
  const std::uint16_t nodePort = testing::unusedLoopbackPort();
  auto peer = startPeer({"gateway", "--listen", "127.0.0.1:0", "--tls-root", root, "--managed-relay",
                         "127.0.0.1:" + std::to_string(nodePort)});
  ASSERT_TRUE(peer);
  const JSONValue listening = nextEvent(*peer);
  ASSERT_EQ(*listening.findString("event"), "listening");

  // The node's answer to a join for a room nobody granted, within a deadline.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The gateway writes this file, so it can be loaded only after the listening event.
  tls.load_verify_file(root);
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  // verify_peer alone checks the chain, not whom the certificate was issued to. This adds the
  // address to the check and has to precede the handshake; 1 means it was accepted.
  ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1"), 1);
  const std::string room = "kelo-" + std::string(32, 'a');
  const std::string join = R"({"type":"join","roomId":")" + room + R"(","role":"viewer","token":")" +
                           std::string(64, 'b') + R"(","channel":0})" + "\n";
  // The handlers below hold references to these variables and to join, so all of them must outlive
  // run_for().
  asio::streambuf reply;
  std::error_code failure;
  bool answered = false;
  stream.next_layer().async_connect({asio::ip::address_v4::loopback(), nodePort}, [&](std::error_code error) {
    // A failed step starts no further operation, which leaves the io_context without work and lets
    // run_for() return before its deadline.
    if (error) return void(failure = error);
    stream.async_handshake(asio::ssl::stream_base::client, [&](std::error_code error) {
      if (error) return void(failure = error);
      asio::async_write(stream, asio::buffer(join), [&](std::error_code error, std::size_t) {
        if (error) return void(failure = error);
        asio::async_read_until(stream, reply, '\n', [&](std::error_code error, std::size_t) {
          failure = error;
          answered = !error;
        });
      });
    });
  });
  io.run_for(10s);
  // Tests answered and not failure, because failure also stays unset when the deadline passes in
  // the middle of a step.
  ASSERT_TRUE(answered) << failure.message();
  const std::string line{asio::buffers_begin(reply.data()), asio::buffers_end(reply.data())};
  EXPECT_NE(line.find(R"("ok":false)"), std::string::npos) << line;

  peer->signal(SIGTERM);
  std::vector<std::string> refused;
  // Drains the output after the signal, so the refusal is found wherever it stands among the
  // remaining events, and a join event anywhere in them fails the test.
  while (auto event = peer->readLine(10s)) {
    if (event->find("\"nodeRefused\"") != std::string::npos) refused.push_back(*event);
    EXPECT_EQ(event->find("\"nodeJoined\""), std::string::npos) << *event;
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(room), std::string::npos) << refused[0];
  EXPECT_EQ(peer->wait(10s), 0);
}

TEST(VelmoraPeerNetTest, ExitStatusTellsUsageFromFailure) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string reason;  // of the last error event
    int status;
  };
  // Nothing listens on this port, so a connection attempt is refused at once.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  // Bad arguments give 2 and failures at run time give 1. The host case has both an empty DISPLAY
  // and an unreachable gateway, and expects the display to be the reason reported.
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
    // Started directly, since startPeer() cannot pass an environment.
    auto peer = ChildProcess::start({arguments, c.environment, {}}, &error);
    ASSERT_NE(peer, nullptr) << error;
    std::string reason;
    while (auto line = peer->readLine(30s)) {
      auto event = JSONValue::parse(*line);
      ASSERT_TRUE(event) << *line;
      // Overwritten by each error event, so the last one is compared; it stays empty if none came.
      if (*event->findString("event") == "error") reason = *event->findString("reason");
    }
    EXPECT_EQ(reason, c.reason) << c.arguments[0];
    EXPECT_EQ(peer->wait(10s), c.status) << c.arguments[0];
  }
}

}  // namespace
}  // namespace velmora
