#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Routes/TCPPunchViewerRoute.hpp"
#include "Support/FakeObservationService.hpp"
#include "Support/Gate.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Route = TCPPunchViewerRoute;
using Service = velmora::testing::FakeObservationService;
using Object = JSONValue::Object;

constexpr std::uint32_t kSession = 0x5EED;
constexpr std::uint32_t kViewer = 123456789;
constexpr std::uint32_t kHost = 987654321;

TCPPunchSession session(TCPPunchRole role = TCPPunchRole::viewer) {
  return TCPPunchSession{kSession, kViewer, kHost, role, 0x1122334455667788ull};
}

// The host's answer to the viewer's candidates, edited by the case.
GatewayEvent acknowledgement(const std::function<void(Object&)>& edit = {}) {
  GatewayEvent event = TCPPunchCandidateExchange::acknowledgement(session(TCPPunchRole::host), 1);
  Object body = *event.data.asObject();
  if (edit) edit(body);
  return {"relay", JSONValue(std::move(body))};
}

// One route under test: what it sent through the gateway and how it ended. The route's callbacks
// share the record, so a late one never outlives it.
class RouteRun {
 public:
  // `holdSend`: the send waits (on the route's queue) until the test lets it go, so that what the
  // test does meanwhile queues up behind it.
  RouteRun(const Service& observer, const std::vector<TCPPunchCandidate>& peers, bool sendFails = false,
           bool holdSend = false) {
    if (!holdSend) letSendGo();
    Route::Timing timing;
    timing.gatherTimeout = 200ms;
    timing.acknowledgementTimeout = 300ms;
    timing.raceDuration = 300ms;
    auto made = Route::make(
        session(), observer.endpoint(), peers,
        [record = record_, sendFails](GatewayEvent event, Route::SendCompletion done) {
          {
            std::lock_guard guard(record->lock);
            record->sent.push_back(std::move(event));
          }
          record->sendMayGo.wait_for(10s);
          done(sendFails ? std::make_error_code(std::errc::connection_reset) : std::error_code{});
        },
        timing);
    EXPECT_TRUE(made);
    if (made) route_ = *made;
  }

  Route& route() { return *route_; }
  void letSendGo() {
    std::call_once(record_->sendLetGo, [&] { record_->sendGate.set_value(); });
  }
  void start() {
    route_->start([record = record_](Route::Result result) {
      std::lock_guard guard(record->lock);
      if (!record->result) record->result = std::move(result);
      ++record->completions;
    });
  }
  std::vector<GatewayEvent> sent() {
    std::lock_guard guard(record_->lock);
    return record_->sent;
  }
  bool published() {
    return eventually([&] { return !sent().empty(); });
  }
  // The error the route ended with, or none when it nominated a stream or never ended.
  std::optional<TCPPunchError> error() {
    if (!eventually([&] { return ended(); })) return std::nullopt;
    std::lock_guard guard(record_->lock);
    return *record_->result ? std::nullopt : std::optional(record_->result->error());
  }
  bool ended() {
    std::lock_guard guard(record_->lock);
    return record_->result.has_value();
  }
  int completions() {
    std::lock_guard guard(record_->lock);
    return record_->completions;
  }
  void drop() { route_.reset(); }
  // Once the route was dropped: its state is gone, so every piece of work it still had queued has
  // run by then.
  bool gone() {
    return eventually([&] { return record_.use_count() == 1; });
  }

 private:
  struct Record {
    std::mutex lock;
    std::vector<GatewayEvent> sent;
    std::optional<Route::Result> result;
    int completions = 0;
    std::promise<void> sendGate;
    std::shared_future<void> sendMayGo = sendGate.get_future().share();
    std::once_flag sendLetGo;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::shared_ptr<Route> route_;
};

// Waits until the route let go of every connection a service saw, so that nothing of it is still
// closing when the test ends.
bool released(Service& service) {
  for (const auto& seen : service.seen())
    if (!service.waitForPeerClose(seen.port)) return false;
  return true;
}

std::vector<TCPPunchCandidate> peersAt(const Service& service) { return {service.candidate()}; }

TEST(TCPPunchViewerRoute, ConstructionChecksTheSessionAndTheHostsCandidates) {
  Service observer;
  auto send = [](GatewayEvent, Route::SendCompletion done) { done({}); };
  EXPECT_EQ(Route::make(session(TCPPunchRole::host), observer.endpoint(), peersAt(observer), send).error(),
            TCPPunchError::sessionMismatch);
  EXPECT_EQ(Route::make(session(), observer.endpoint(), {}, send).error(), TCPPunchError::invalidConfiguration);
  std::vector<TCPPunchCandidate> many;
  for (int i = 0; i < 65; ++i) many.push_back({"192.0.2.1", static_cast<std::uint16_t>(1000 + i)});
  EXPECT_EQ(Route::make(session(), observer.endpoint(), many, send).error(), TCPPunchError::invalidConfiguration);
  // Without a send the route could only fail later, on its queue, with the whole process.
  EXPECT_EQ(Route::make(session(), observer.endpoint(), peersAt(observer), Route::Send{}).error(),
            TCPPunchError::invalidConfiguration);
}

TEST(TCPPunchViewerRoute, PublishesOneCandidatePerMappingTheServiceAnswered) {
  // Only the first observation is answered: the gatherer's deadline leaves a pool of one.
  Service observer([](const Service::Seen& seen) {
    if (seen.order > 0) return Service::Answer{};
    return Service::Answer{{Service::reply("198.51.100.7", 40001)}, false};
  });
  Service host;
  RouteRun run(observer, peersAt(host));
  run.start();
  ASSERT_TRUE(run.published());
  const GatewayEvent event = run.sent().front();
  EXPECT_EQ(event.event, "relay");
  EXPECT_EQ(*event.data.findString("kind"), "session.tcp_candidates");
  EXPECT_EQ(event.data.findInteger("sessionId"), kSession);
  EXPECT_EQ(event.data.findInteger("srcUniqueId"), kViewer);
  EXPECT_EQ(event.data.findInteger("destUniqueId"), kHost);
  EXPECT_EQ(*event.data.find("tcp_cands"), JSONValue(JSONValue::Array{Object{{"ip", "198.51.100.7"}, {"port", 40001}}}));
  run.route().cancel();
  EXPECT_EQ(run.error(), TCPPunchError::cancelled);
  EXPECT_TRUE(released(observer));
}

// What the host's answer does: a bad delay fails the route, a foreign answer is ignored until the
// wait runs out, an accepted one starts dialling the host's candidates.
TEST(TCPPunchViewerRoute, TheHostsAnswerDecidesTheRace) {
  struct Row {
    const char* name;
    std::function<void(Object&)> edit;
    std::optional<TCPPunchError> ended;  // none: the race runs
    bool asText = false;                  // the body arrives as JSON text
  };
  const std::vector<Row> rows{
      {"delay 0", [](Object& ack) { ack["raceStartDelayMs"] = 0; }, TCPPunchError::invalidConfiguration},
      {"delay 5001", [](Object& ack) { ack["raceStartDelayMs"] = 5001; }, TCPPunchError::invalidConfiguration},
      {"no source", [](Object& ack) { ack.erase("srcUniqueId"); }, TCPPunchError::timeout},
      {"session id as text", [](Object& ack) { ack["sessionId"] = std::to_string(kSession); }, TCPPunchError::timeout},
      {"no destination", [](Object& ack) { ack.erase("destUniqueId"); }, std::nullopt},
      {"as JSON text", {}, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Service observer;
    Service host;  // the host's candidate: it sees the race's dials
    RouteRun run(observer, peersAt(host));
    run.start();
    ASSERT_TRUE(run.published());
    const GatewayEvent ack = acknowledgement(row.edit);
    run.route().receive(row.asText ? GatewayEvent{"relay", JSONValue(*ack.data.serialize())} : ack);
    if (row.ended) {
      EXPECT_EQ(run.error(), *row.ended);
      EXPECT_TRUE(host.seen().empty());
      EXPECT_TRUE(released(observer));
      continue;
    }
    EXPECT_TRUE(host.waitForConnections(1)) << "the race dials the host's candidate";
    run.route().cancel();
    const auto error = run.error();
    EXPECT_TRUE(error == TCPPunchError::cancelled || error == TCPPunchError::timeout)
        << (error ? rawValue(*error) : "no end");
    EXPECT_TRUE(released(host));
    EXPECT_TRUE(released(observer));
  }
}

TEST(TCPPunchViewerRoute, AFailedSendEndsTheRouteBeforeTheAnswer) {
  Service observer;
  Service host;
  RouteRun run(observer, peersAt(host), true);
  run.start();
  EXPECT_EQ(run.error(), TCPPunchError::network);
  // A late answer changes nothing.
  run.route().receive(acknowledgement());
  EXPECT_EQ(run.completions(), 1);
  EXPECT_TRUE(host.seen().empty());
  EXPECT_TRUE(released(observer));
}

TEST(TCPPunchViewerRoute, CancelBeforeStartAndRepeatedStartsComeBackOnce) {
  Service observer;
  Service host;
  RouteRun run(observer, peersAt(host));
  run.route().cancel();
  run.start();
  run.start();
  EXPECT_EQ(run.error(), TCPPunchError::cancelled);
  run.route().cancel();
  EXPECT_EQ(run.completions(), 1);
  EXPECT_TRUE(observer.seen().empty()) << "nothing gathered";
}

TEST(TCPPunchViewerRoute, NoCompletionAfterRelease) {
  enum class Step { start, published, cancel, release, letSendGo, drop, gone };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // The route's queue is busy sending meanwhile: the cancel's completion waits behind it.
      {"cancelled, then released twice",
       {Step::start, Step::published, Step::cancel, Step::release, Step::release, Step::letSendGo, Step::drop,
        Step::gone}},
      {"cancelled, then dropped",
       {Step::start, Step::published, Step::cancel, Step::drop, Step::letSendGo, Step::gone}},
      {"released before its start", {Step::release, Step::start, Step::drop, Step::gone}},
      {"released while gathering",
       {Step::start, Step::release, Step::cancel, Step::letSendGo, Step::drop, Step::gone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service observer;
    Service host;
    RouteRun run(observer, peersAt(host), false, true);
    // However the case ends, the send is let go, so that nothing waits for it.
    std::shared_ptr<void> letGo(nullptr, [&run](void*) { run.letSendGo(); });
    for (Step step : c.steps) {
      switch (step) {
        case Step::start:
          run.start();
          break;
        case Step::published:
          ASSERT_TRUE(run.published());
          break;
        case Step::cancel:
          run.route().cancel();
          break;
        case Step::release:
          run.route().release();
          break;
        case Step::letSendGo:
          run.letSendGo();
          break;
        case Step::drop:
          run.drop();
          break;
        case Step::gone:
          ASSERT_TRUE(run.gone()) << "the route's state outlived its release";
          break;
      }
    }
    EXPECT_EQ(run.completions(), 0);
    EXPECT_TRUE(released(observer));
  }
}

}  // namespace
}  // namespace velmora::test
