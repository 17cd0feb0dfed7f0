/*
 * Runs PSCViewerRoute against loopback peers that play a host or a relay. A route either dials,
 * pairing through a relay if one is given, or adopts a stream that is already open; it then hands
 * over a link together with the bytes that arrived behind the pairing, or reports a failure
 * reason. The route is driven on a dispatch queue while the test thread plays the peer, so its
 * callbacks write into RouteEvents under a mutex. makeRoute() takes the current events and timing,
 * so a case that changes either must do so before the route is made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "KeloMacCore/Media/PSCViewerLink.hpp"
#include "KeloMacCore/Media/PSCViewerRoute.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "Support/Gate.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Kind = PSCViewerTransportState::Kind;
using test::eventually;

std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// relayAt() is given the room "room"; on the wire it appears as "QV_room", here and in the quellan
// line.
const std::string kJoinLine = R"({"type":"join","roomId":"QV_room","role":"viewer","token":"","channel":0})" "\n";
// Unlike the JSON line this one has no newline at its end, so the tests read it by its exact
// length.
const std::string kQuellanLine = "Q2023N|QV_room|0|0|F|C";
const std::string kJoined = R"({"type":"joined","ok":true})" "\n";
const std::string kConfirmation = "QVMUX1|viewer\n";
const std::string kHostLine = "QVMUX1|host\n";

// What the route reported, readable from the test thread.
struct RouteEvents {
  mutable std::mutex mutex;
  std::vector<Kind> progress;
  std::vector<std::string> failures;
  std::optional<PSCViewerRoute::Established> established;
  std::string readAfter;  // what the link delivered to the test's reader once handed over

  std::vector<Kind> kinds() const {
    std::lock_guard lock(mutex);
    return progress;
  }
  std::vector<std::string> failed() const {
    std::lock_guard lock(mutex);
    return failures;
  }
  bool isEstablished() const {
    std::lock_guard lock(mutex);
    return established.has_value();
  }
  // Everything the host's side sent behind the pairing: the remainder, then what was read after.
  std::string hostBytes() const {
    // Empty until the link is handed over. With "first" as the remainder and "-second" through the
    // reader the result is "first-second", and it is the same if part of "first" arrives late,
    // because the remainder precedes what was read after.
    std::lock_guard lock(mutex);
    return established ? text(established->remainder) + readAfter : "";
  }
};

class ViewerRouteTest : public ::testing::Test {
 protected:
  DispatchQueue queue{"velmora.test.viewer-route"};
  std::shared_ptr<RouteEvents> events = std::make_shared<RouteEvents>();
  std::shared_ptr<std::atomic<bool>> allowed = std::make_shared<std::atomic<bool>>(true);
  PSCViewerTransportTiming timing;
  std::shared_ptr<PSCViewerRoute> route;

  void SetUp() override { timing.quellanConfirmationDelay = 5ms; }

  void makeRoute() {
    PSCViewerRoute::Callbacks callbacks;
    // Each callback holds its own shared pointer to the record, so a late report from an earlier
    // case's route goes to that case's record and not to the one the next case looks at.
    callbacks.onProgress = [events = events](Kind kind) {
      std::lock_guard lock(events->mutex);
      events->progress.push_back(kind);
    };
    callbacks.onFailed = [events = events](const std::string& reason) {
      std::lock_guard lock(events->mutex);
      events->failures.push_back(reason);
    };
    // Takes the link over as the next stage would, collecting what arrives.
    callbacks.onEstablished = [events = events](PSCViewerRoute::Established established) {
      PSCViewerLink::Reader reader;
      reader.onBytes = [events](ByteView bytes) {
        std::lock_guard lock(events->mutex);
        events->readAfter += text(bytes);
      };
      established.link->read(std::move(reader));
      // Locked after read() and not around it: the reader's onBytes takes the same mutex, which is
      // not recursive.
      std::lock_guard lock(events->mutex);
      events->established = std::move(established);
    };
    callbacks.inScope = [allowed = allowed] { return allowed->load(); };
    route = PSCViewerRoute::make(queue, std::move(callbacks), timing);
  }

  void dial(std::uint16_t port, std::optional<RelayConnection> relay = std::nullopt) {
    // Reuses a route that is already there; cases that want a fresh one reset it or call
    // makeRoute() first.
    if (!route) makeRoute();
    ASSERT_TRUE(testing::onQueue(queue, [&] { route->dial({"127.0.0.1", port, std::move(relay), 1, 2, 3}); }));
  }

  static RelayConnection relayAt(std::uint16_t port, RelayJoinProtocol wire) {
    return *RelayConnection::make("127.0.0.1", port, "room", wire);
  }

  // Writes through the established link.
  void writeThrough(std::string bytes) {
    // A failed ASSERT returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    testing::Waiter<std::error_code> written;
    ASSERT_TRUE(testing::onQueue(queue, [&] {
      events->established->link->write(Bytes(bytes.begin(), bytes.end()), written.callback());
    }));
    ASSERT_EQ(written.get(), std::error_code());
  }

  // Cancelling the route and closing the link are separate steps, both done on the queue. events
  // holds the last case's link alone, so the loop that establishes more than one closes its links
  // itself.
  void TearDown() override {
    testing::onQueue(queue, [&] {
      if (route) route->cancel();
      if (events->established) events->established->link->close();
    });
  }
};

TEST_F(ViewerRouteTest, DialsTheHostAndHandsOverAnOpenLink) {
  testing::RawLoopbackPeer host;
  dial(host.port());
  ASSERT_TRUE(host.accept());
  ASSERT_TRUE(eventually([&] { return events->isEstablished(); }));
  // There is no pairingRelay step without a relay, and the handover itself adds no progress step.
  EXPECT_EQ(events->kinds(), std::vector<Kind>{Kind::connecting});
  EXPECT_TRUE(events->established->remainder.empty());

  // Both ways through the link the next stage reads.
  ASSERT_NO_FATAL_FAILURE(writeThrough("viewer"));
  EXPECT_EQ(host.read(6), "viewer");
  host.write("host");
  EXPECT_TRUE(eventually([&] { return events->hostBytes() == "host"; }));
  EXPECT_TRUE(events->failed().empty());
}

TEST_F(ViewerRouteTest, ARelayPairingHandsOverEveryByteBehindTheHostLine) {
  struct Case {
    RelayJoinProtocol wire;
    std::string registration;
    std::string reply;  // written before the viewer confirms
  };
  const Case cases[] = {
      {RelayJoinProtocol::keloAll, kJoinLine, kJoined},
      {RelayJoinProtocol::quellan, kQuellanLine, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.wire)));
    events = std::make_shared<RouteEvents>();
    route.reset();
    testing::RawLoopbackPeer relay;
    dial(relay.port(), relayAt(relay.port(), c.wire));
    ASSERT_TRUE(relay.accept());
    EXPECT_EQ(relay.read(c.registration.size()), c.registration);
    // The two protocols reach the confirmation differently: keloAll confirms after the relay's
    // joined reply, while quellan gets no reply here and confirms after the delay set in SetUp().
    if (!c.reply.empty()) relay.write(c.reply);
    EXPECT_EQ(relay.read(kConfirmation.size()), kConfirmation);
    // The viewer's own confirmation is not enough; the host's line completes the pairing.
    EXPECT_FALSE(events->isEstablished());
    // The host's first bytes ride behind its line; none may be lost at the handover.
    relay.write(kHostLine + "first");
    ASSERT_TRUE(eventually([&] { return events->isEstablished(); }));
    relay.write("-second");
    EXPECT_TRUE(eventually([&] { return events->hostBytes() == "first-second"; })) << events->hostBytes();
    EXPECT_EQ(events->kinds(), (std::vector<Kind>{Kind::connecting, Kind::pairingRelay}));
    EXPECT_TRUE(events->failed().empty());
    testing::onQueue(queue, [&] {
      route->cancel();
      events->established->link->close();
    });
  }
}

TEST_F(ViewerRouteTest, ARelayThatDoesNotPairEndsTheRouteWithItsReason) {
  struct Case {
    const char* what;
    std::string reply;  // empty: the relay closes
    bool revoke = false;
    std::string reason;
  };
  const Case cases[] = {
      {"a reply that is not JSON", "joined\n", false, "protocol: malformedReply"},
      {"a refusal", R"({"type":"joined","ok":false})" "\n", false, "protocol: rejected"},
      {"the relay closing", "", false, "peer_closed"},
      {"the owner withdrawing", kJoined, true, "relay_scope_revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events = std::make_shared<RouteEvents>();
    route.reset();
    allowed->store(true);
    testing::RawLoopbackPeer relay;
    dial(relay.port(), relayAt(relay.port(), RelayJoinProtocol::keloAll));
    ASSERT_TRUE(relay.accept());
    ASSERT_EQ(relay.read(kJoinLine.size()), kJoinLine);
    // Withdrawn after the registration has gone out. The reply that follows is a valid one, so the
    // failure has to come from the scope check.
    if (c.revoke) allowed->store(false);
    if (c.reply.empty()) {
      relay.close();
    } else {
      relay.write(c.reply);
    }
    ASSERT_TRUE(eventually([&] { return !events->failed().empty(); }));
    EXPECT_EQ(events->failed(), std::vector<std::string>{c.reason});
    EXPECT_FALSE(events->isEstablished());
    // A failed route lets its stream go.
    if (!c.reply.empty()) {
      // Not asked when the relay closed first, since it ended the connection itself.
      EXPECT_TRUE(relay.seesEnd());
    }
  }
}

TEST_F(ViewerRouteTest, RefusalsBeforeAnyStream) {
  testing::RawLoopbackPeer host;
  const auto unified = [&] {
    auto relay = relayAt(host.port(), RelayJoinProtocol::keloAll);
    // Built as a keloAll relay and then switched to the TLS protocol, whose setup fails because
    // relayTLS returns null below.
    relay.wire = RelayJoinProtocol::unifiedKeloTLS;
    return relay;
  };
  struct Case {
    const char* what;
    bool inScope;
    std::optional<RelayConnection> relay;
    std::string reason;
  };
  const Case cases[] = {
      {"out of scope", false, std::nullopt, "relay_scope_revoked"},
      {"a relay whose TLS cannot be set up", true, unified(), "tcp: tls_setup_failed"},
  };
  timing.relayTLS = [](const std::string&) { return nullptr; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events = std::make_shared<RouteEvents>();
    route.reset();
    allowed->store(c.inScope);
    dial(host.port(), c.relay);
    // Checked without waiting: the refusal is reported by the time dial() returns, and not even
    // connecting comes before it.
    EXPECT_EQ(events->failed(), std::vector<std::string>{c.reason});
    EXPECT_TRUE(events->kinds().empty());
  }
}

TEST_F(ViewerRouteTest, AdoptsOnlyAStreamThatIsReady) {
  // The stream is started on a queue other than the route's, so adopt() is tested with one that
  // was opened elsewhere.
  DispatchQueue raceQueue("velmora.test.punch-race");
  struct Case {
    const char* what;
    bool started;
    bool inScope;
    std::string reason;  // empty: adopted
  };
  const Case cases[] = {
      {"a stream not yet open", false, true, "adopted_socket_closed"},
      {"out of scope", true, false, "relay_scope_revoked"},
      {"a ready stream", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events = std::make_shared<RouteEvents>();
    makeRoute();
    allowed->store(c.inScope);
    testing::RawLoopbackPeer host;
    auto stream = std::make_shared<AppleTCPStream>(NetworkConnection::make("127.0.0.1", host.port(), {}));
    // A stream that was not started has no connection, so there is no accept to wait for and no
    // close to look for later.
    if (c.started) {
      stream->start(raceQueue);
      ASSERT_TRUE(host.accept());
      ASSERT_TRUE(eventually([&] { return stream->state() == NetworkConnectionState::ready; }));
    }
    ASSERT_TRUE(testing::onQueue(queue, [&] { route->adopt(stream); }));
    if (!c.reason.empty()) {
      EXPECT_EQ(events->failed(), std::vector<std::string>{c.reason});
      EXPECT_FALSE(events->isEstablished());
      if (c.started) {
        EXPECT_TRUE(host.seesEnd());  // refused streams are closed
      }
      continue;
    }
    // Taken at once, with nothing behind it.
    ASSERT_TRUE(events->isEstablished());
    EXPECT_EQ(events->kinds(), std::vector<Kind>{Kind::connecting});
    ASSERT_NO_FATAL_FAILURE(writeThrough("adopted"));
    EXPECT_EQ(host.read(7), "adopted");
  }
}

TEST_F(ViewerRouteTest, ACancelledRouteClosesItsStreamAndReportsNothingMore) {
  // Cancelled while the host cannot be reached: the connection's own end is not reported.
  {
    makeRoute();
    dial(testing::unusedLoopbackPort());
    ASSERT_TRUE(testing::onQueue(queue, [&] { route->cancel(); }));
    // happens() gives a late report time to show up; a plain check right after cancel() could pass
    // too early.
    EXPECT_FALSE(test::happens([&] { return !events->failed().empty(); }));
    EXPECT_EQ(events->kinds(), std::vector<Kind>{Kind::connecting});
  }
  // Cancelled while a quellan relay's confirmation waits: it never goes out.
  {
    events = std::make_shared<RouteEvents>();
    // Longer than SetUp()'s 5 ms, to leave time for the cancel between reading the registration
    // and the confirmation falling due.
    timing.quellanConfirmationDelay = 20ms;
    makeRoute();
    testing::RawLoopbackPeer relay;
    dial(relay.port(), relayAt(relay.port(), RelayJoinProtocol::quellan));
    ASSERT_TRUE(relay.accept());
    ASSERT_EQ(relay.read(kQuellanLine.size()), kQuellanLine);
    ASSERT_TRUE(testing::onQueue(queue, [&] { route->cancel(); }));
    // Queued behind any confirmation the route could have scheduled.
    auto behind = std::make_shared<std::promise<void>>();
    // Twice 20 ms: by 40 ms a confirmation due at 20 ms would have run. The block shares ownership
    // of the promise, so the promise stays valid even if the wait gives up first.
    queue.asyncAfter(timing.quellanConfirmationDelay * 2, [behind] { behind->set_value(); });
    ASSERT_TRUE(testing::arrives(behind->get_future()));
    EXPECT_TRUE(relay.seesEnd());
    EXPECT_TRUE(events->failed().empty());
    EXPECT_EQ(events->kinds(), (std::vector<Kind>{Kind::connecting, Kind::pairingRelay}));
  }
}

}  // namespace
}  // namespace velmora
