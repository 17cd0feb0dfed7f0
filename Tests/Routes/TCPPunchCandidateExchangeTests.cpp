/*
 * These tests drive the viewer's half of a candidate exchange with invented clock readings, so no
 * socket or real waiting is involved. An exchange is made from a session, publishes its candidates
 * once, and then takes relay events until an acknowledgement, a timeout or a cancel finishes it.
 * The helpers build one valid acknowledgement, and the table tests change a single thing in it per
 * case, so a failure points at that field. Time is passed in as a plain number, and the deadline
 * lies 8000 after the publication.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"

namespace velmora {
namespace {

using Object = JSONValue::Object;
using Result = TCPPunchExchangeResult;

// The viewer and host ids differ, so a message with source and destination swapped cannot pass for
// a correct one.
constexpr std::uint32_t kSession = 77;
constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kHost = 444555666;
// Above zero so that a test can step back to kPublished - 1 without unsigned wrap. The matching
// deadline is 1000 + 8000 = 9000.
constexpr std::uint64_t kPublished = 1'000;

// Both roles get the same ids and password, so a viewer session and a host session made here
// belong together and differ in role alone.
TCPPunchSession session(TCPPunchRole role) {
  return *TCPPunchSession::make(kSession, kViewer, kHost, role, TCPPunchSession::PasswordPSK{std::string(64, 'c')});
}

TCPPunchCandidate candidate(std::string ip, std::uint16_t port) { return *TCPPunchCandidate::make(ip, port); }

// The acknowledgement travels from host to viewer, so its source and destination are the reverse
// of the published message. A fresh object is returned per call, which lets a case edit its copy
// freely.
Object ackFields() {
  return {{"kind", "session.tcp_candidates_ack"},
          {"sessionId", kSession},
          {"srcUniqueId", kHost},
          {"destUniqueId", kViewer},
          {"raceStartDelayMs", 300}};
}
GatewayEvent relay(Object fields) { return GatewayEvent{"relay", JSONValue(std::move(fields))}; }

// Gives an exchange that is already waiting for its answer, the starting point for tests about
// receiving and expiring.
TCPPunchCandidateExchange published() {
  auto exchange = *TCPPunchCandidateExchange::make(session(TCPPunchRole::viewer));
  EXPECT_TRUE(exchange.publish({candidate("203.0.113.5", 40000)}, kPublished));
  return exchange;
}

TEST(TCPPunchCandidateExchange, OnlyTheViewerExchanges) {
  // The host role is refused at creation, so a host never holds an exchange; it answers through
  // the static acknowledgement function instead.
  EXPECT_EQ(TCPPunchCandidateExchange::make(session(TCPPunchRole::host)).error(), TCPPunchError::sessionMismatch);
  auto exchange = TCPPunchCandidateExchange::make(session(TCPPunchRole::viewer));
  ASSERT_TRUE(exchange);
  EXPECT_FALSE(exchange->publishedAt());
  EXPECT_FALSE(exchange->finished());
}

TEST(TCPPunchCandidateExchange, PublishWritesTheCandidatesOnceEach) {
  auto exchange = *TCPPunchCandidateExchange::make(session(TCPPunchRole::viewer));
  // The third candidate repeats the first. The expected array below has two entries in first-seen
  // order, and the port alone would not make a duplicate.
  const auto event = exchange.publish(
      {candidate("203.0.113.5", 40000), candidate("198.51.100.7", 40001), candidate("203.0.113.5", 40000)}, kPublished);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "relay");
  EXPECT_EQ(event->data, JSONValue(Object{
                             {"kind", "session.tcp_candidates"},
                             {"sessionId", kSession},
                             {"srcUniqueId", kViewer},
                             {"destUniqueId", kHost},
                             {"tcp_cands", JSONValue::Array{Object{{"ip", "203.0.113.5"}, {"port", 40000}},
                                                            Object{{"ip", "198.51.100.7"}, {"port", 40001}}}},
                         }));
  EXPECT_EQ(exchange.publishedAt(), kPublished);
  EXPECT_FALSE(exchange.finished());
  // Once only.
  EXPECT_EQ(exchange.publish({candidate("203.0.113.5", 40000)}, kPublished + 1).error(),
            TCPPunchError::invalidConfiguration);
  EXPECT_EQ(exchange.publishedAt(), kPublished);
}

TEST(TCPPunchCandidateExchange, PublishRefusals) {
  std::vector<TCPPunchCandidate> many;
  // The ports run from 1000 to 1064, all different, so removing duplicates cannot shrink the list
  // and its length of 65 is what gets refused.
  for (std::uint16_t i = 0; i < 65; ++i) many.push_back(candidate("203.0.113.5", static_cast<std::uint16_t>(1000 + i)));
  const std::vector<TCPPunchCandidate> one{candidate("203.0.113.5", 40000)};
  struct Case {
    const char* name;
    std::vector<TCPPunchCandidate> candidates;
    std::uint64_t now;
    // Runs on the fresh exchange ahead of publish; an empty function means no preparation.
    std::function<void(TCPPunchCandidateExchange&)> before;
  } cases[] = {
      {"none", {}, kPublished, {}},
      {"65", many, kPublished, {}},
      {"no room for the expiry", one, UINT64_MAX - 7999, {}},  // 2^64 - 8000
      {"port 0", {TCPPunchCandidate{"203.0.113.5", 0}}, kPublished, {}},
      {"bad address", {TCPPunchCandidate{"203.0.113.05", 40000}}, kPublished, {}},
      {"cancelled", one, kPublished, [](TCPPunchCandidateExchange& e) { e.cancel(); }},
  };
  for (auto& c : cases) {
    auto exchange = *TCPPunchCandidateExchange::make(session(TCPPunchRole::viewer));
    if (c.before) c.before(exchange);
    EXPECT_EQ(exchange.publish(c.candidates, c.now).error(), TCPPunchError::invalidConfiguration) << c.name;
    // A refused publish must not record a time, or the exchange would look as if it were waiting
    // for an answer.
    EXPECT_FALSE(exchange.publishedAt()) << c.name;
  }
  auto last = *TCPPunchCandidateExchange::make(session(TCPPunchRole::viewer));
  // The largest time that still works: adding 8000 gives exactly UINT64_MAX. One more, as in the
  // table, would wrap the deadline to 0.
  EXPECT_TRUE(last.publish(one, UINT64_MAX - 8000));
}

TEST(TCPPunchCandidateExchange, WhichEventsAreThisSessionsAcknowledgement) {
  auto with = [](std::function<void(Object&)> change) {
    Object fields = ackFields();
    change(fields);
    return relay(std::move(fields));
  };
  // The cases fall into two groups. An event that does not identify itself as this session's
  // acknowledgement is ignored, while one that does but carries a missing, mistyped or
  // out-of-range delay is an error. The accepted delays are the integers 1 to 5000, so 0, 5001 and
  // 300.0 all fail.
  struct Case {
    const char* name;
    GatewayEvent event;
    std::optional<Result> result;  // none: invalidConfiguration
  } cases[] = {
      {"valid", relay(ackFields()), Result::startAfter(300)},
      {"without destination", with([](Object& f) { f.erase("destUniqueId"); }), Result::startAfter(300)},
      {"delay 1", with([](Object& f) { f["raceStartDelayMs"] = 1; }), Result::startAfter(1)},
      {"delay 5000", with([](Object& f) { f["raceStartDelayMs"] = 5000; }), Result::startAfter(5000)},
      {"as JSON text", GatewayEvent{"relay", JSONValue(*JSONValue(ackFields()).serialize())}, Result::startAfter(300)},
      {"another event name", GatewayEvent{"ping", JSONValue(ackFields())}, Result::ignored()},
      {"wrong kind", with([](Object& f) { f["kind"] = "session.tcp_candidates"; }), Result::ignored()},
      {"kind not text", with([](Object& f) { f["kind"] = 1; }), Result::ignored()},
      {"another session", with([](Object& f) { f["sessionId"] = kSession + 1; }), Result::ignored()},
      {"session id as text", with([](Object& f) { f["sessionId"] = std::to_string(kSession); }), Result::ignored()},
      {"session id fractional", with([](Object& f) { f["sessionId"] = 77.0; }), Result::ignored()},
      {"source missing", with([](Object& f) { f.erase("srcUniqueId"); }), Result::ignored()},
      {"another source", with([](Object& f) { f["srcUniqueId"] = kViewer; }), Result::ignored()},
      {"another destination", with([](Object& f) { f["destUniqueId"] = kHost; }), Result::ignored()},
      {"destination as text", with([](Object& f) { f["destUniqueId"] = std::to_string(kViewer); }), Result::ignored()},
      {"text that is no object", GatewayEvent{"relay", JSONValue("[1,2]")}, Result::ignored()},
      {"text that is no JSON", GatewayEvent{"relay", JSONValue("{kind")}, Result::ignored()},
      {"over-long text", GatewayEvent{"relay", JSONValue(std::string(1'048'577, ' '))}, Result::ignored()},
      {"array data", GatewayEvent{"relay", JSONValue(JSONValue::Array{JSONValue(ackFields())})}, Result::ignored()},
      {"delay missing", with([](Object& f) { f.erase("raceStartDelayMs"); }), std::nullopt},
      {"delay 0", with([](Object& f) { f["raceStartDelayMs"] = 0; }), std::nullopt},
      {"delay 5001", with([](Object& f) { f["raceStartDelayMs"] = 5001; }), std::nullopt},
      {"delay as text", with([](Object& f) { f["raceStartDelayMs"] = "300"; }), std::nullopt},
      {"delay fractional", with([](Object& f) { f["raceStartDelayMs"] = 300.0; }), std::nullopt},
  };
  for (auto& c : cases) {
    auto exchange = published();
    const auto answer = exchange.receive(c.event, kPublished + 10);
    if (c.result) {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(*answer, *c.result) << c.name;
      // Ignoring an event must leave the exchange open, since the real acknowledgement may still
      // follow.
      EXPECT_EQ(exchange.finished(), c.result->kind == Result::Kind::startAfter) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), TCPPunchError::invalidConfiguration) << c.name;
      EXPECT_FALSE(exchange.finished()) << c.name;
      // Still open: a valid acknowledgement afterwards is taken.
      EXPECT_EQ(exchange.receive(relay(ackFields()), kPublished + 11), Result::startAfter(300)) << c.name;
    }
  }
}

TEST(TCPPunchCandidateExchange, NothingIsAcceptedBeforePublishingOrAfterTheEnd) {
  auto unpublished = *TCPPunchCandidateExchange::make(session(TCPPunchRole::viewer));
  EXPECT_EQ(unpublished.receive(relay(ackFields()), kPublished), Result::ignored());
  // Without a publication there is no deadline to pass, so even the largest clock reading expires
  // nothing.
  EXPECT_FALSE(unpublished.expire(UINT64_MAX));

  auto accepted = published();
  // Received at the very reading of the publication: an elapsed time of zero counts as in time.
  ASSERT_EQ(accepted.receive(relay(ackFields()), kPublished), Result::startAfter(300));
  EXPECT_EQ(accepted.receive(relay(ackFields()), kPublished + 1), Result::ignored());
  // This reading is past the deadline, but an accepted exchange is finished and must not report a
  // timeout as well.
  EXPECT_FALSE(accepted.expire(kPublished + 9000));

  auto cancelled = published();
  cancelled.cancel();
  EXPECT_TRUE(cancelled.finished());
  EXPECT_EQ(cancelled.receive(relay(ackFields()), kPublished + 1), Result::ignored());
  EXPECT_FALSE(cancelled.expire(kPublished + 9000));

  // A clock reading before the publication (another clock, or a bug upstream) takes nothing.
  auto early = published();
  // Here 999 - 1000 would wrap to a huge elapsed time in unsigned arithmetic and look like an
  // expiry. The checks below show that the exchange neither expires nor finishes.
  EXPECT_EQ(early.receive(relay(ackFields()), kPublished - 1), Result::ignored());
  EXPECT_FALSE(early.expire(kPublished - 1));
  EXPECT_FALSE(early.finished());
}

TEST(TCPPunchCandidateExchange, ExpiryAtEightSecondsAnswersOnce) {
  auto lastMoment = published();
  // Elapsed 7999 is the last value in time, and asking about expiry too early does not disturb the
  // exchange.
  EXPECT_FALSE(lastMoment.expire(kPublished + 7999));
  EXPECT_EQ(lastMoment.receive(relay(ackFields()), kPublished + 7999), Result::startAfter(300));

  // Any event at the expiry reports it, even one that is not an acknowledgement; then nothing more.
  auto late = published();
  EXPECT_EQ(late.receive(GatewayEvent{"ping", JSONValue()}, kPublished + 8000), Result::timedOut());
  EXPECT_TRUE(late.finished());
  EXPECT_EQ(late.receive(relay(ackFields()), kPublished + 8001), Result::ignored());
  EXPECT_FALSE(late.expire(kPublished + 8001));

  auto expiring = published();
  // The timeout is handed out once, through whichever of expire and receive notices it first.
  // After expire has returned true, a receive at the same reading is ignored instead of timing out
  // again.
  EXPECT_TRUE(expiring.expire(kPublished + 8000));
  EXPECT_TRUE(expiring.finished());
  EXPECT_FALSE(expiring.expire(kPublished + 8000));
  EXPECT_EQ(expiring.receive(relay(ackFields()), kPublished + 8000), Result::ignored());
}

TEST(TCPPunchCandidateExchange, TheHostsAcknowledgementIsWhatTheViewerTakes) {
  const auto host = session(TCPPunchRole::host);
  const auto ack = TCPPunchCandidateExchange::acknowledgement(host);
  // Ties the hand-written fields to what the host really builds, so the table above cannot drift
  // away from the message in use.
  EXPECT_EQ(ack, relay(ackFields()));
  auto exchange = published();
  EXPECT_EQ(exchange.receive(ack, kPublished + 1), Result::startAfter(TCPPunchCandidateExchange::hostRaceStartDelayMs));
}

}  // namespace
}  // namespace velmora
