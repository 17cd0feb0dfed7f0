/*
 * Runs the web media channel end to end: it captures an X display painted in four colours, encodes
 * it as H.264 and sends it over TLS to a fake bridge on loopback, which records what arrives.
 * startBridge has to come before start, because start reads the bridge's port and hands it the
 * browser's side of the cipher. The channel's two callbacks append to lists under the fixture's
 * mutex, and tests poll those lists and the bridge's record rather than expect a result at once.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Host/AppleWebMedia.hpp"
#include "KeloMacCore/Wire/WebE2ECipher.hpp"
#include "Support/PixelColour.hpp"
#include "Support/FakeMediaBridge.hpp"
#include "Support/Gate.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/X11TestFixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::test::eventually;
using velmora::testing::FakeMediaBridge;
using Failure = KeloIncomingFailure;
using Record = FakeMediaBridge::Record;
using velmora::testing::showsColour;

// In the order top left, top right, bottom left, bottom right, as the sample points in the first
// test show.
constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
const std::string kRoot = std::string(32, '1') + std::string(32, 'e');

// Puts the payload's length in front as four bytes, highest first: {'K', 1} becomes 0, 0, 0, 2,
// 'K', 1. It is for messages that go out raw or along with the answer, where the bridge adds no
// length of its own.
Bytes framed(const Bytes& payload) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A web media channel on this test's X server streaming to a bridge on loopback whose
// certificate comes from a test authority that SSL_CERT_FILE makes trusted.
class AppleWebMediaX11Test : public velmora::testing::X11TestFixture {
 protected:
  void SetUp() override {
    X11TestFixture::SetUp();
    // A failed ASSERT in the base class leaves only the base's SetUp, so without this check the
    // code below would go on to use a client that may not exist.
    if (HasFatalFailure()) return;
    // The environment variable has named this path since the fixture was constructed; the file has
    // to be there before a channel connects.
    authority.writeCertificatePEM(directory / "roots.pem");
    client_->fillQuadrants(0, 0, 1920, 1080, kQuadrants);
  }
  void TearDown() override {
    // The channel's callbacks hold a bare pointer to this fixture, so it is stopped here, while
    // the mutex and the lists still exist and before its bridge goes away.
    if (media) media->stop();
    media.reset();
    bridge.reset();
  }

  void startBridge(FakeMediaBridge::Options options = {}) {
    options.tls = authority.issue({}, {"127.0.0.1"});
    bridge = std::make_unique<FakeMediaBridge>(std::move(options));
  }

  // Starts the channel; `sealed`: with the host's side of the cipher, the bridge holding the browser's.
  void start(bool sealed, std::string token = std::string(48, 'f'),
             const std::function<void(AppleWebMedia::Options&)>& adjust = {}) {
    std::shared_ptr<WebE2ECipher> cipher;
    // Both ends are made from the same root and differ only in the flag. Without a cipher the
    // pointer stays null, which is how the channel is told to send plain frames.
    if (sealed) {
      cipher = *WebE2ECipher::create(kRoot, true);
      bridge->setCipher(*WebE2ECipher::create(kRoot, false));
    }
    KeloIncomingPrompt prompt{UUID::random().value_or(UUID{}), 0, 700'800'900, 444'555'666, SessionRouteMode::relay};
    // The fixture keeps its own reference, so a test can revoke the permit or see that the channel
    // has ended it.
    permit = KeloIncomingAuthorization::webCapture(prompt);
    AppleWebMedia::Options options;
    options.display = server_->display();
    options.port = bridge->port();
    options.tick = 50ms;
    // Runs last, so a test can override any of the values set above.
    if (adjust) adjust(options);
    media = AppleWebMedia::make(
        AppleWebMediaRequest{permit, "req-1", std::move(token), cipher, "127.0.0.1"},
        [this](KeloIncomingActivity activity) {
          std::lock_guard guard(mutex);
          activities.push_back(activity);
        },
        [this](Failure failure) {
          std::lock_guard guard(mutex);
          failures.push_back(failure);
        },
        options);
  }

  bool streaming(std::size_t pictures = 1) {
    return bridge->waitUntil([pictures](const Record& r) { return r.pictures >= pictures; });
  }
  // Returns a copy made under the lock, so callers can compare it while the channel goes on
  // appending.
  std::vector<Failure> failed() {
    std::lock_guard guard(mutex);
    return failures;
  }
  std::vector<KeloIncomingActivity> seen() {
    std::lock_guard guard(mutex);
    return activities;
  }
  // Compares the whole list: a different failure, or a second one after the expected one, does not
  // match.
  bool failsWith(Failure failure) {
    return eventually([&] { return failed() == std::vector<Failure>{failure}; }, 20s);
  }

  // The order of these three counts: trust builds its value from directory, so it has to be
  // declared after it, and it is destroyed before the directory is.
  velmora::testing::TestCertificateAuthority authority;
  velmora::test::TempDirectory directory;
  velmora::test::ScopedEnvironment trust{"SSL_CERT_FILE", (directory / "roots.pem").string()};
  std::unique_ptr<FakeMediaBridge> bridge;
  std::shared_ptr<KeloIncomingAuthorization> permit;
  std::shared_ptr<AppleWebMedia> media;
  std::mutex mutex;
  std::vector<KeloIncomingActivity> activities;
  std::vector<Failure> failures;
};

TEST_F(AppleWebMediaX11Test, SealedFramesCarryTheScreen) {
  startBridge();
  start(true);
  ASSERT_TRUE(streaming()) << "no picture reached the bridge";
  // A copy of what had arrived so far. The keyframe count in it is the baseline for the request
  // further down.
  const Record first = bridge->record();
  ASSERT_TRUE(first.hello) << first.helloText;
  const JSONValue& hello = *first.hello;
  EXPECT_EQ(*hello.findString("type"), "velmora.webmedia.v1");
  EXPECT_EQ(*hello.findString("requestId"), "req-1");
  EXPECT_EQ(*hello.findString("sessionToken"), std::string(48, 'f'));
  EXPECT_EQ(*hello.findString("codec"), "h264");
  EXPECT_EQ(hello.findInteger("fps"), 30);
  EXPECT_EQ(hello.findInteger("bitrateMbps"), 6);
  EXPECT_EQ(hello.findInteger("keyframeControl"), 1);
  EXPECT_EQ(hello.findInteger("webOpaqueE2e"), 1);
  EXPECT_EQ(first.unopened, 0u);
  ASSERT_TRUE(first.lastPicture);
  const auto& picture = *first.lastPicture;
  ASSERT_EQ(std::pair(picture.width(), picture.height()), std::pair(1920, 1080));
  // The points are the centres of the four 960x540 quadrants, well away from the edges, where
  // compression mixes neighbouring colours.
  EXPECT_TRUE(showsColour(picture, 480, 270, kQuadrants[0]));
  EXPECT_TRUE(showsColour(picture, 1440, 270, kQuadrants[1]));
  EXPECT_TRUE(showsColour(picture, 480, 810, kQuadrants[2]));
  EXPECT_TRUE(showsColour(picture, 1440, 810, kQuadrants[3]));

  // The picture and the activities arrive by different ways, so the bridge may have a picture
  // before the second activity is listed.
  ASSERT_TRUE(eventually([&] { return seen().size() >= 2; }));
  EXPECT_EQ(seen()[0], KeloIncomingActivity::captureStarting());
  EXPECT_EQ(seen()[1], KeloIncomingActivity::sending({1920, 1080, 0, 1, false, false}));

  // The browser asks for a keyframe; "D" and "I" messages are not for the host.
  const std::size_t keyframes = first.keyframes;
  // These two go ahead of the request on the same ordered connection. The keyframe that follows
  // therefore also shows that the channel read past them without ending.
  bridge->sendMessage(Bytes{'D', 1, 2});
  bridge->sendMessage(Bytes{'I'});
  bridge->sendMessage(Bytes{'K', 0x01});
  EXPECT_TRUE(bridge->waitUntil([&](const Record& r) { return r.keyframes > keyframes; }));

  // A stop asked for by the host closes the connection and ends the permit, but is not reported as
  // a failure.
  media->stop();
  EXPECT_TRUE(bridge->waitUntil([](const Record& r) { return r.closed; }));
  EXPECT_FALSE(permit->valid());
  EXPECT_FALSE(velmora::test::happens([&] { return !failed().empty(); }));
}

TEST_F(AppleWebMediaX11Test, UnsealedFramesAreThePlainMessages) {
  startBridge();
  start(false);
  ASSERT_TRUE(streaming());
  const Record record = bridge->record();
  // The hello tells the bridge that no cipher is in use; the 1 in the sealed test is the
  // counterpart.
  EXPECT_EQ(record.hello->findInteger("webOpaqueE2e"), 0);
  EXPECT_EQ(record.unopened, 0u);
  EXPECT_GE(record.keyframes, 1u);
}

TEST_F(AppleWebMediaX11Test, TokenOfAnotherLengthConnectsNowhere) {
  // One below and one above the required 48, and the empty token. The refusal comes before any
  // connection is made, which the bridge's count of zero confirms.
  for (std::size_t length : {47u, 49u, 0u}) {
    SCOPED_TRACE(length);
    startBridge();
    {
      std::lock_guard guard(mutex);
      failures.clear();
    }
    start(false, std::string(length, 'a'));
    EXPECT_TRUE(failsWith(Failure::authorizationClosed));
    EXPECT_EQ(bridge->record().connections, 0u);
  }
}

// What the bridge may and may not send, each against a fresh channel.
TEST_F(AppleWebMediaX11Test, WhatTheBridgeSends) {
  struct Row {
    const char* name;
    bool sealed;
    FakeMediaBridge::Options bridge;
    std::function<void(FakeMediaBridge&)> after;  // once streaming; none: nothing
    std::optional<Failure> failure;                // none: keeps streaming
  };
  // A piece of 4 splits the 23 bytes of the usual answer into five pieces of four and one of
  // three, so the channel has to collect bytes until the line ends. `after` holds bytes sent right
  // behind the answer, which may reach the channel in the same read.
  const auto options = [](std::optional<std::string> answer, std::size_t piece = 0, Bytes after = {}) {
    FakeMediaBridge::Options made;
    made.answer = std::move(answer);
    made.answerPiece = piece;
    made.afterAnswer = std::move(after);
    return made;
  };
  // message leaves the framing to the bridge, while raw sends the bytes as they are, so that a row
  // can make up its own length. Both capture the bytes by value because the returned function runs
  // long after this call.
  const auto message = [](Bytes bytes) { return [bytes](FakeMediaBridge& b) { b.sendMessage(bytes); }; };
  const auto raw = [](Bytes bytes) { return [bytes](FakeMediaBridge& b) { b.sendRaw(bytes); }; };
  // The oversized frame announces 0x00010001 = 65537 bytes, one more than 64 KiB, and nothing
  // follows it: the length alone has to end the channel. The answer of 1024 bytes contains no line
  // end, so the channel has to give up instead of reading on for one.
  const std::vector<Row> rows = {
      {"answer in pieces", false, options("OK velmora.webmedia.v1\n", 4), {}, std::nullopt},
      {"keyframe request in the answer's read", false,
       options("OK velmora.webmedia.v1\n", 0, framed(Bytes{'K', 0x01})), {}, std::nullopt},
      {"another answer", false, options("NO velmora.webmedia.v1\n"), {}, Failure::transportFailed},
      {"answer of 1024 bytes", false, options(std::string(1024, 'O')), {}, Failure::transportFailed},
      {"K alone", false, options("OK velmora.webmedia.v1\n"), message(Bytes{'K'}), Failure::transportFailed},
      {"K with a third byte", false, options("OK velmora.webmedia.v1\n"), message(Bytes{'K', 1, 0}),
       Failure::transportFailed},
      {"unknown kind", true, options("OK velmora.webmedia.v1\n"), message(Bytes{'X', 1}), Failure::transportFailed},
      {"empty frame without cipher", false, options("OK velmora.webmedia.v1\n"), raw(Bytes{0, 0, 0, 0}),
       Failure::transportFailed},
      {"28 bytes with cipher", true, options("OK velmora.webmedia.v1\n"), raw(framed(Bytes(28, 0x51))),
       Failure::transportFailed},
      {"frame over 64 KiB", false, options("OK velmora.webmedia.v1\n"), raw(Bytes{0, 1, 0, 1}),
       Failure::transportFailed},
      {"bridge closes", false, options("OK velmora.webmedia.v1\n"), [](FakeMediaBridge& b) { b.close(); },
       Failure::connectionLost},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's channel ends before the lists are cleared, so that what it reports is not
    // counted for this row.
    if (media) media->stop();
    media.reset();
    {
      std::lock_guard guard(mutex);
      failures.clear();
      activities.clear();
    }
    startBridge(row.bridge);
    start(row.sealed);
    // Rows that fail without an `after` are refused during the answer and never stream, so waiting
    // for a picture would fail them. The others must get past the answer first, or their message
    // would test the wrong stage.
    if (row.after || !row.failure) {
      ASSERT_TRUE(streaming());
      if (row.after) row.after(*bridge);
    }
    if (row.failure) {
      EXPECT_TRUE(failsWith(*row.failure));
      EXPECT_FALSE(permit->valid());
    } else {
      // Counts from now: with 5 pictures recorded, a sixth has to arrive. Pictures sent before the
      // bridge's message was handled would prove nothing.
      const auto pictures = bridge->record().pictures;
      EXPECT_TRUE(streaming(pictures + 1));
      EXPECT_TRUE(failed().empty());
    }
  }
}

TEST_F(AppleWebMediaX11Test, NoAnswerEndsAtTheDeadline) {
  FakeMediaBridge::Options silent;
  // With no answer set, the bridge takes the hello and stays silent.
  silent.answer.reset();
  startBridge(silent);
  start(false, std::string(48, 'f'), [](AppleWebMedia::Options& options) {
    // Short enough for the deadline to pass well within the 20 seconds that failsWith allows.
    options.tick = 20ms;
    options.sendLimit = 300ms;
  });
  // The hello got through, so it is the missing answer that ends the channel and not a failed
  // connection.
  EXPECT_TRUE(bridge->waitUntil([](const Record& r) { return r.hello.has_value(); }));
  EXPECT_TRUE(failsWith(Failure::transportFailed));
}

TEST_F(AppleWebMediaX11Test, RevokedPermitEndsWithoutFailure) {
  startBridge();
  start(false);
  ASSERT_TRUE(streaming());
  // stop is not called here: the channel has to notice by itself that its permit has gone, and it
  // treats that as an orderly end.
  permit->revoke(false);
  EXPECT_TRUE(bridge->waitUntil([](const Record& r) { return r.closed; }));
  EXPECT_FALSE(velmora::test::happens([&] { return !failed().empty(); }));
}

}  // namespace
}  // namespace velmora
