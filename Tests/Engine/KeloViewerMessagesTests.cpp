/*
 * Checks the messages a viewer builds for the gateway, the arming of a startup route, the NAT
 * comparison and the send fence. The calls return their results directly and take the time as a
 * plain number, so no queue or clock is needed. Most refusal tests start from a valid message and
 * spoil one field through an edit function, so each row fails for one reason. A startup route ties
 * the tests together: it is added to the request, armed by the host's answer and named again when
 * the session moves to relay.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Engine/KeloViewerSendFence.hpp"

namespace velmora {
namespace {

using Object = JSONValue::Object;

// The numeric form of the "444555666" passed as this device's own code; the two must stay equal
// for a request to count as addressed here.
constexpr std::int64_t kOwn = 444555666;

GatewayEvent init(std::function<void(Object&)> edit = {}) {
  Object fields{{"kind", "session.init"}, {"destUniqueId", kOwn}, {"srcUniqueId", 111222333}, {"sessionId", 9}};
  // An empty std::function throws when called, so the default argument must be skipped; it leaves
  // the valid request as it is.
  if (edit) edit(fields);
  return GatewayEvent{"relay", JSONValue(std::move(fields))};
}

TEST(KeloViewerMessagesTest, NotHostingReplyAnswersOnlyRequestsForThisDevice) {
  auto reply = KeloViewerMessages::notHostingReply(init(), "444555666");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->event, "relay");
  // The reply swaps the ends: a request from 111222333 to 444555666 is answered from 444555666 to
  // 111222333 in the same session 9. The whole object is compared, so an additional field would
  // fail too.
  EXPECT_EQ(reply->data, JSONValue(Object{{"kind", "session.init.nack"},
                                          {"srcUniqueId", kOwn},
                                          {"destUniqueId", 111222333},
                                          {"sessionId", 9},
                                          {"reason", "screen_share_not_started"}}));

  // Digit strings are numbers too.
  auto strings = KeloViewerMessages::notHostingReply(init([](Object& f) {
                                                       f["srcUniqueId"] = "111222333";
                                                       f["sessionId"] = "9";
                                                       f["destUniqueId"] = "444555666";
                                                     }),
                                                     "444555666");
  ASSERT_TRUE(strings);
  EXPECT_EQ(strings->data.findInteger("destUniqueId"), 111222333);

  // Parsing is strict: "9x99999999" must not be cut down to 9, a sign is refused in "-9", and 9.0
  // is refused because it is a floating-point value although it is whole.
  const std::vector<std::pair<const char*, std::function<void(Object&)>>> refused{
      {"other device", [](Object& f) { f["destUniqueId"] = 444555667; }},
      {"lax requester", [](Object& f) { f["srcUniqueId"] = "9x99999999"; }},
      {"lax destination", [](Object& f) { f["destUniqueId"] = "4445x55666"; }},
      {"signed session", [](Object& f) { f["sessionId"] = "-9"; }},
      {"fractional session", [](Object& f) { f["sessionId"] = 9.0; }},
      {"no requester", [](Object& f) { f.erase("srcUniqueId"); }},
      {"other kind", [](Object& f) { f["kind"] = "session.end"; }},
  };
  for (const auto& [name, edit] : refused)
    EXPECT_FALSE(KeloViewerMessages::notHostingReply(init(edit), "444555666")) << name;
  // Without a code of its own the device cannot be the destination, so there is no reply.
  EXPECT_FALSE(KeloViewerMessages::notHostingReply(init(), ""));
  // Here the body is JSON text instead of an object and is refused, whereas StartupRoute::arm
  // accepts its answer in that form.
  EXPECT_FALSE(KeloViewerMessages::notHostingReply(GatewayEvent{"relay", JSONValue(*init().data.serialize())},
                                                   "444555666"));
  EXPECT_FALSE(KeloViewerMessages::notHostingReply(GatewayEvent{"web.init", init().data}, "444555666"));
}

TEST(KeloViewerMessagesTest, StartupEventAddsTheRouteOfThisRequestOnly) {
  auto request = *SessionInitRequest::make("111222333", "444555666", 5, SessionRouteMode::direct, "");
  // In order: request id, session, route mode, deadline (none until an answer arms it) and whether
  // an answer is still awaited.
  StartupRoute route{"0f1e2d3c-0000-4000-8000-000000000000", 5, SessionRouteMode::direct, std::nullopt, true};
  GatewayEvent event = KeloViewerMessages::startupEvent(request, route, "device-1");
  EXPECT_EQ(*event.data.find("startupRoute"),
            JSONValue(Object{{"requestId", route.requestID}, {"deviceId", "device-1"}}));
  // The route now belongs to session 6 while the request is for session 5, so the event falls back
  // to the plain request, just as it does without a route.
  route.sid = 6;
  EXPECT_EQ(KeloViewerMessages::startupEvent(request, route, "device-1"), request.event());
  EXPECT_EQ(KeloViewerMessages::startupEvent(request, std::nullopt, "device-1"), request.event());
}

TEST(KeloViewerMessagesTest, RouteEventContinuesTheSameSessionOnRelay) {
  auto request = *SessionInitRequest::make("111222333", "444555666", 5, SessionRouteMode::relay, "pw");
  StartupRoute route{"0f1e2d3c-0000-4000-8000-000000000000", 5, SessionRouteMode::relay, 77u, true};
  GatewayEvent event = KeloViewerMessages::routeEvent(request, route, "device-1");
  EXPECT_EQ(event.event, "relay");
  // The codes given as strings go out as numbers. Since the full object is compared, neither the
  // password "pw" nor the deadline 77 may appear as a field of its own.
  EXPECT_EQ(event.data, JSONValue(Object{{"destUniqueId", 444555666},
                                         {"srcUniqueId", 111222333},
                                         {"kind", "session.route"},
                                         {"sessionId", 5},
                                         {"nextRoute", "R"},
                                         {"startupRoute", Object{{"requestId", route.requestID},
                                                                 {"deviceId", "device-1"}}}}));
  // The same object the request carried.
  auto direct = *SessionInitRequest::make("111222333", "444555666", 5, SessionRouteMode::direct, "pw");
  // The route is in relay mode and the request is direct, yet the object is the same: it holds
  // just the request id and the device id.
  EXPECT_EQ(*event.data.find("startupRoute"),
            *KeloViewerMessages::startupEvent(direct, route, "device-1").data.find("startupRoute"));
}

TEST(StartupRouteTest, ArmsOnlyOnAValidAnswerForThisSession) {
  const std::string id = "0f1e2d3c-0000-4000-8000-000000000000";
  auto request = *SessionInitRequest::make("111222333", "444555666", 5, SessionRouteMode::direct, "");
  // The edit changes the inner startupRoute object only; kind and session of the surrounding
  // message stay valid.
  auto ack = [&](std::function<void(Object&)> edit) {
    Object answer{{"version", 1}, {"ttlMs", 2500}, {"requestId", id}, {"deviceId", "device-1"}, {"route", "D"}};
    if (edit) edit(answer);
    return JSONValue(Object{{"kind", "session.init.ack"}, {"sessionId", 5}, {"startupRoute", answer}});
  };
  const StartupRoute armed{id, 5, SessionRouteMode::direct, std::nullopt, true};

  StartupRoute route = armed;
  EXPECT_TRUE(route.arm(ack({}), request, "device-1", 1'000));
  // The lifetime is in milliseconds and the deadline in nanoseconds: 2500 ms are 2,500,000,000 ns,
  // added to the arrival time 1,000 gives 2,500,001,000.
  EXPECT_EQ(route.deadline, 1'000 + 2'500'000'000ull);
  EXPECT_FALSE(route.awaitingAck);
  EXPECT_EQ(route.route, SessionRouteMode::direct);
  // A repeat while the window is open keeps the first deadline.
  EXPECT_TRUE(route.arm(ack({}), request, "device-1", 9'000));
  EXPECT_EQ(route.deadline, 1'000 + 2'500'000'000ull);
  // One that comes while an answer is awaited (after a promotion) starts its own window.
  route.awaitingAck = true;
  EXPECT_TRUE(route.arm(ack({}), request, "device-1", 9'000));
  // The later arrival now counts, giving 2,500,009,000; without `awaitingAck` the same call left
  // the deadline at 2,500,001,000.
  EXPECT_EQ(route.deadline, 9'000 + 2'500'000'000ull);

  StartupRoute longest = armed;
  // 10000 ms is the upper bound and still accepted, while 10001 and 0 are refused below.
  EXPECT_TRUE(longest.arm(ack([](Object& a) { a["ttlMs"] = 10000; }), request, "device-1", 0));
  EXPECT_EQ(longest.deadline, 10'000'000'000ull);
  // Sent as JSON text, as some hosts do.
  StartupRoute text = armed;
  EXPECT_TRUE(text.arm(JSONValue(*ack({}).serialize()), request, "device-1", 0));

  // Types count as well as values: version "1" as text is refused, although the not-hosting reply
  // takes digit strings for its ids. The last row leaves an empty startupRoute in place; a message
  // with none at all is tried after the loop.
  const std::vector<std::pair<const char*, std::function<void(Object&)>>> refused{
      {"ttl 0", [](Object& a) { a["ttlMs"] = 0; }},
      {"ttl 10001", [](Object& a) { a["ttlMs"] = 10001; }},
      {"ttl not an integer", [](Object& a) { a["ttlMs"] = 2500.5; }},
      {"version 2", [](Object& a) { a["version"] = 2; }},
      {"version as text", [](Object& a) { a["version"] = "1"; }},
      {"other route", [](Object& a) { a["route"] = "DP"; }},
      {"other request id", [](Object& a) { a["requestId"] = "other"; }},
      {"other device", [](Object& a) { a["deviceId"] = "device-2"; }},
      {"no device", [](Object& a) { a.erase("deviceId"); }},
      {"empty", [](Object& a) { a.clear(); }},
  };
  for (const auto& [name, edit] : refused) {
    // A fresh copy for each row shows that a refusal changes nothing: the deadline stays unset and
    // the answer is still awaited.
    StartupRoute unchanged = armed;
    EXPECT_FALSE(unchanged.arm(ack(edit), request, "device-1", 0)) << name;
    EXPECT_EQ(unchanged, armed) << name;
  }
  StartupRoute unchanged = armed;
  EXPECT_FALSE(unchanged.arm(JSONValue(Object{{"kind", "session.init.ack"}}), request, "device-1", 0));
  auto other = *SessionInitRequest::make("111222333", "444555666", 6, SessionRouteMode::direct, "");
  // The answer and the route agree on session 5, but the request is for session 6, so all three
  // must match.
  EXPECT_FALSE(unchanged.arm(ack({}), other, "device-1", 0));
  EXPECT_EQ(unchanged, armed);
}

TEST(KeloViewerMessagesTest, HostBehindOtherNAT) {
  struct Row {
    const char* hostPublic;
    const char* hostInside;
    std::optional<std::string> mine;
    bool expected;
  };
  const std::vector<Row> rows{
      {"203.0.113.9", "192.168.1.5", "198.51.100.1", true},
      {"203.0.113.9", "192.168.1.5", "203.0.113.9", false},   // same NAT
      {"203.0.113.9", "192.168.1.5, 203.0.113.9", "198.51.100.1", false},  // public among inside entries
      {"203.0.113.9", "192.168.1.5", std::nullopt, false},
      {"203.0.113.9", "192.168.1.5", "", false},
      {"", "192.168.1.5", "198.51.100.1", false},
      {"203.0.113.5", "192.168.1.2, 10.0.0.7", "198.51.100.9", true},
      {"203.0.113.5", "10.0.0.7 ,\t203.0.113.5", "198.51.100.9", false},  // blanks around the pieces
  };
  for (const Row& row : rows)
    EXPECT_EQ(KeloViewerMessages::hostBehindOtherNAT(row.hostPublic, row.hostInside, row.mine), row.expected)
        << row.hostPublic << " / " << row.hostInside;
}

TEST(KeloViewerSendFenceTest, StartsAtOneAndOnlyGrows) {
  KeloViewerSendFence fence;
  EXPECT_EQ(fence.value(), 1u);
  fence.advance();
  // advance() returns the new value: the first call moved 1 to 2, this one gives 3, and value()
  // then reads 3 without moving it.
  EXPECT_EQ(fence.advance(), 3u);
  EXPECT_EQ(fence.value(), 3u);
}

}  // namespace
}  // namespace velmora
