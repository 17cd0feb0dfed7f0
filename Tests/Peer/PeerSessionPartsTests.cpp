/*
 * Checks the conversions that host and viewer runs are built from: a fresh registration, the
 * host's password policy, viewer options and routes, event fields for session states, and the
 * pointer position. They are called directly, with no gateway, display or second process. Input
 * that cannot be converted gives an empty result, which the tests check alongside the good values.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Peer/PeerSessionParts.hpp"

namespace velmora {
namespace {

using namespace peer;

TEST(PeerSessionPartsTest, EveryRunRegistersAsANewDevice) {
  // Two registrations made in one process must differ in both device ID and seed, so neither may
  // be cached or derived from something fixed on the machine.
  auto first = makePeerRegistration();
  auto second = makePeerRegistration();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first->deviceID.starts_with("apple-"));
  EXPECT_TRUE(KeloPasswordProof::isPSK(first->deviceSeed)) << "64 lower-case hex digits";
  EXPECT_TRUE(first->version.starts_with("apple-"));
  EXPECT_NE(first->deviceID, second->deviceID);
  EXPECT_NE(first->deviceSeed, second->deviceSeed);
  EXPECT_TRUE(first->event()) << "a registration the gateway accepts";
}

TEST(PeerSessionPartsTest, HostPolicyAdmitsItsPasswordAndAsksForTheRest) {
  const std::string right = KeloPasswordProof::pskHex("correct horse 7");
  const std::string wrong = KeloPasswordProof::pskHex("wrong horse 7");
  struct Case {
    std::optional<std::string> password;
    std::string proof;
    std::optional<KeloIncomingFailure> result;  // none: admitted, or asked when the proof is empty
  };
  // An empty proof is never a failure, whether or not a password is set: the host's user is asked
  // instead. A non-empty proof must match the password. With none set there is nothing to match,
  // so even a well-formed proof fails, and an empty password counts as none.
  const Case cases[] = {
      {"correct horse 7", right, std::nullopt},
      {"correct horse 7", wrong, KeloIncomingFailure::authFailed},
      {"correct horse 7", "", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, right, KeloIncomingFailure::authFailed},
      {"", right, KeloIncomingFailure::authFailed},
  };
  for (const auto& c : cases) {
    const auto policy = makePeerHostPolicy(c.password);
    EXPECT_EQ(policy.authenticate(c.proof), c.result) << c.password.value_or("(none)") << " / " << c.proof;
    EXPECT_TRUE(policy.passwordInput());
    // The password stays optional even when one is set; otherwise a viewer without it could not
    // reach the approval question.
    EXPECT_FALSE(policy.requirePassword());
  }
}

TEST(PeerSessionPartsTest, ViewerAsksForItsCodecFrameRateAndRoute) {
  PeerViewCommand command;
  // An untouched command gives codec 0 at 30 frames a second, and choosing HEVC gives codec 1.
  auto options = makePeerViewerOptions(command);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->codec(), 0);
  EXPECT_EQ(options->fps(), 30);
  command.codec = PeerCodec::hevc;
  command.fps = 60;
  options = makePeerViewerOptions(command);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->codec(), 1);
  EXPECT_EQ(options->fps(), 60);
  command.fps = 25;
  // The command line refuses 25 as well, but a command can also be filled in directly, as here, so
  // the rate is checked again.
  EXPECT_FALSE(makePeerViewerOptions(command));

  // AUTO and D both have the mode direct, so only the automatic flag tells them apart.
  EXPECT_FALSE(peerRouteChoice(PeerRoute::direct).automatic);
  EXPECT_TRUE(peerRouteChoice(PeerRoute::automatic).automatic);
  EXPECT_EQ(peerRouteChoice(PeerRoute::automatic).mode, SessionRouteMode::direct) << "AUTO starts on D";
  EXPECT_EQ(peerRouteChoice(PeerRoute::tcpPunch).mode, SessionRouteMode::tcpPunch);
  EXPECT_FALSE(peerRouteChoice(PeerRoute::tcpPunch).automatic) << "DP has no fallback";
}

TEST(PeerSessionPartsTest, StatesBecomeEventFields) {
  // Each state reports just the fields it has. The code given to ready does not appear in its
  // event.
  const struct {
    KeloDirectViewerState state;
    JSONValue::Object fields;
  } viewer[] = {
      {KeloDirectViewerState::ready("123456789"), {{"state", JSONValue("ready")}}},
      {KeloDirectViewerState::negotiating("123456789", 77),
       {{"state", JSONValue("negotiating")}, {"session", JSONValue(77)}}},
      {KeloDirectViewerState::connecting("127.0.0.1", 4000),
       {{"state", JSONValue("connecting")}, {"host", JSONValue("127.0.0.1")}, {"port", JSONValue(4000)}}},
      {KeloDirectViewerState::failed("peer_rejected: auth_failed"),
       {{"state", JSONValue("failed")}, {"reason", JSONValue("peer_rejected: auth_failed")}}},
      {KeloDirectViewerState::ended("peer_ended"), {{"state", JSONValue("ended")}, {"reason", JSONValue("peer_ended")}}},
  };
  for (const auto& c : viewer) EXPECT_EQ(JSONValue(viewerStateFields(c.state)), JSONValue(c.fields));

  // Of the two nine-digit numbers, only the first reaches the events, as the viewer. The UUID is
  // left out too.
  const KeloIncomingPrompt prompt{UUID(), 9, 123456789, 987654321, SessionRouteMode::direct};
  EXPECT_EQ(JSONValue(incomingStateFields(KeloIncomingState::awaitingApproval(prompt))),
            JSONValue(JSONValue::Object{{"state", JSONValue("awaitingApproval")},
                                        {"session", JSONValue(9)},
                                        {"viewer", JSONValue(123456789)},
                                        {"route", JSONValue("D")}}));
  // A sending host adds the picture size and whether input is allowed to the prompt's fields. The
  // other stream values are not reported.
  EXPECT_EQ(JSONValue(incomingStateFields(
                KeloIncomingState::active(prompt, KeloIncomingActivity::sending({1280, 720, 0, 1, true, false})))),
            JSONValue(JSONValue::Object{{"state", JSONValue("active")},
                                        {"session", JSONValue(9)},
                                        {"viewer", JSONValue(123456789)},
                                        {"route", JSONValue("D")},
                                        {"width", JSONValue(1280)},
                                        {"height", JSONValue(720)},
                                        {"input", JSONValue(true)}}));
  // An end without a failure reads "ended". The session tests use this text to tell a viewer that
  // closed from a lost connection.
  EXPECT_EQ(incomingEndReason(KeloIncomingState::ended()), "ended");
  EXPECT_EQ(incomingEndReason(KeloIncomingState::ended(KeloIncomingFailure::connectionLost)), "connection_lost");
  EXPECT_EQ(*JSONValue(incomingStateFields(KeloIncomingState::ended(KeloIncomingFailure::rejected))).findString("reason"),
            "rejected");
}

TEST(PeerSessionPartsTest, PointerMoveIsInHostPixelsWhateverSizeThePictureIs) {
  PSCStreamInfo stream;
  stream.width = 1280;  // the picture is scaled down ...
  stream.height = 720;
  stream.captureWidth = 1920;  // ... from the host's display
  stream.captureHeight = 1080;
  struct Case {
    PeerPoint host;
    bool inside;
  };
  // Valid points run from 0 to 1919 across and 0 to 1079 down, so the capture size itself is
  // already outside. The first case lies past the 1280-pixel picture but is still on the display.
  const Case cases[] = {
      {{1440, 270}, true},  // beyond the picture, on the display
      {{0, 0}, true},
      {{1919, 1079}, true},
      {{1920, 0}, false},
      {{0, 1080}, false},
      {{-1, 5}, false},
      {{5, -1}, false},
  };
  for (const auto& c : cases) {
    const auto captured = peerCapturedPoint(c.host, stream);
    EXPECT_EQ(captured.has_value(), c.inside) << c.host.x << "," << c.host.y;
    if (captured) {
      // The point must come back unscaled: 1440 stays 1440 and does not become 960, its place in
      // the picture.
      EXPECT_EQ(*captured, c.host) << "the display is captured pixel for pixel";
    }
  }
  // With a capture size of zero even (0, 0) is outside, though the picture size is still set.
  stream.captureWidth = stream.captureHeight = 0;
  EXPECT_FALSE(peerCapturedPoint({0, 0}, stream)) << "no capture size, nothing to aim at";
}

}  // namespace
}  // namespace velmora
