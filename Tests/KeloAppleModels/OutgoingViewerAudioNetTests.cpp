// The application model's audio switch on its real engine: a scripted host streams to it and,
// once the host allows audio and the user switched it on, sends Opus that the engine decodes with
// libopus and plays into a private PulseAudio server's null sink.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloAppleModels/EngineModelFixture.hpp"
#include "KeloMacCore/Media/AppleOpusDecoder.hpp"
#include "KeloMacCore/Media/AppleOpusPlayback.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/OpusTone.hpp"
#include "Support/PulseAudioServer.hpp"
#include "Support/ScriptedHostVideo.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The viewer's connect call and the host's script must use the same password.
const std::string kPassword = "audio-host-password";

// Where no sound server can run: the real decoder, and an output that plays at once.
struct DecodeOnlyOutput final : AppleRemoteAudioBackend {
  explicit DecodeOnlyOutput(AppleOpusDecoder d) : decoder(std::move(d)) {}
  std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> decode(const AppleRemoteAudioPacket& packet) override {
    return decoder.decode(packet);
  }
  // Completes inside the call, so a buffer counts as played as soon as it is submitted, and the
  // test's comparison of played with submitted frames holds without a sound device.
  std::expected<void, AppleRemoteAudioError> play(AppleAudioPCMBuffer, std::function<void()> completion) override {
    completion();
    return {};
  }
  // Nothing to do: play() leaves no completion waiting.
  void stop() override {}
  AppleOpusDecoder decoder;
};

// Chooses the output once, when the factory is made: an empty skip reason means the private server
// is running. Either way the packets go through the real Opus decoder, so only the playing
// differs.
AppleRemoteAudio::Factory audioOutput(const testing::PulseAudioServer& pulse) {
  if (!pulse.skipReason().empty()) {
    return [](int channels) -> std::expected<std::shared_ptr<AppleRemoteAudioBackend>, AppleRemoteAudioError> {
      auto decoder = AppleOpusDecoder::make(channels);
      // A decoder that cannot be made is passed on as the factory's error, as a failed playback is
      // below.
      if (!decoder) return std::unexpected(decoder.error());
      return std::make_shared<DecodeOnlyOutput>(std::move(*decoder));
    };
  }
  // The address is copied into the factory, which therefore does not refer to the server object.
  // The server still has to be running when the factory is called, so the test declares it before
  // the model.
  return [server = pulse.address()](int channels)
             -> std::expected<std::shared_ptr<AppleRemoteAudioBackend>, AppleRemoteAudioError> {
    AppleOpusPlayback::Options options;
    options.server = server;
    auto playback = AppleOpusPlayback::make(channels, false, options);
    if (!playback) return std::unexpected(playback.error());
    return std::shared_ptr<AppleRemoteAudioBackend>(std::move(*playback));
  };
}

TEST(OutgoingViewerOnTheEngine, SwitchedOnAudioFromTheHostIsDecodedAndPlayed) {
  testing::PulseAudioServer pulse;
  // Adds to any failure which of the two outputs was in use.
  SCOPED_TRACE(pulse.skipReason().empty() ? std::string("played into PulseAudio's null sink")
                                           : "no sound server (" + pulse.skipReason() + "): played without one");
  testing::TestGateway gateway(testing::registryOptions());
  testing::ScriptedSessionPeer peer(gateway.port(), testing::silentScript(), "audio-host");
  const std::string hostCode = peer.waitForCode();
  ASSERT_FALSE(hostCode.empty());

  // The hook replaces the audio output in the configuration of the real session and changes
  // nothing else.
  testing::EngineModel m(gateway.port(), [output = audioOutput(pulse)](KeloDirectViewerSession::Configuration& c) {
    c.audioOutput = output;
  });
  ASSERT_TRUE(m.ready()) << m.model->registration().state().status.toStdString();

  // The host is set up once it knows the session the model drew, and answers the request then.
  m.viewer().connect(hostCode, kPassword, std::nullopt, SessionRouteMode::direct, false);
  // The model draws the session number inside connect(), so it can be read at once; an empty one
  // means that the request was refused.
  ASSERT_TRUE(m.viewer().sessionID()) << m.model->registration().state().error.toStdString();
  const std::uint32_t session = *m.viewer().sessionID();
  // The silent script leaves the request unanswered, which gives the test time to build a host for
  // exactly this session.
  ASSERT_TRUE(peer.waitFor("session.init", 1));
  testing::ScriptedPSCHost media(testing::ScriptedPSCHost::forSession(
      session, static_cast<std::uint32_t>(m.model->registration().state().accessCode.toULong()),
      static_cast<std::uint32_t>(std::stoul(hostCode))));
  peer.setScript(testing::ScriptedSessionPeer::acknowledgingWith(media, kPassword));
  // The request arrived before the new script was set, so it is taken from the record and answered
  // explicitly.
  peer.answer(peer.received("session.init").at(0));

  // A reference to the model's live state, so the later checks see each change without fetching it
  // again.
  const auto& state = m.viewer().state();
  ASSERT_TRUE(testing::pumpUntil([&] { return state.phase == OutgoingViewerModel::Phase::streaming; }, 20s))
      << m.model->registration().state().status.toStdString();
  ASSERT_TRUE(testing::sendSyntheticVideo(media, 4));
  ASSERT_TRUE(testing::pumpUntil([&] { return state.hasFrame; }));
  EXPECT_FALSE(m.viewer().setAudioEnabled(true)) << "the host has not allowed audio yet";
  // Bound without permitted: the session has its audio side, and only the host's permission is
  // lacking.
  EXPECT_TRUE(state.audio.bound);
  EXPECT_FALSE(state.audio.permitted);

  const auto allowed = PSCHostWire::permissions(session, 1, PSCViewerWire::inputPermission |
                                                                 PSCViewerWire::audioPermission);
  ASSERT_TRUE(allowed);
  ASSERT_TRUE(media.send(PSCMessageType::permissions, PSCChannel::control, *allowed));
  // The permission travels over the connection and takes effect some time after the send, so the
  // switch is tried again until it is accepted.
  ASSERT_TRUE(testing::pumpUntil([&] { return m.viewer().setAudioEnabled(true); })) << "audio never allowed";
  EXPECT_TRUE(state.audio.permitted);
  EXPECT_TRUE(state.audio.enabled);

  constexpr int kPackets = 10;
  const auto packets = testing::opusTonePackets(2, kPackets);
  ASSERT_EQ(packets.size(), static_cast<std::size_t>(kPackets));
  for (const auto& packet : packets)
    ASSERT_TRUE(media.send(PSCMessageType::audio, PSCChannel::audio, testing::audioMessageBody(packet)));
  // Every packet is played or, late under load, dropped and counted; none is lost unseen.
  const auto settled = [&] {
    // The counters in state are a snapshot; without this refresh the condition would keep
    // comparing old values.
    m.viewer().refreshAudio();
    const auto& audio = state.audio;
    // A packet holds 960 frames, so dividing gives whole packets. With seven submitted and three
    // dropped, 6720 / 960 + 3 = 10. Requiring played to equal submitted also waits for buffers
    // still in the output.
    return audio.playedFrames == audio.submittedFrames && audio.submittedFrames / 960 + audio.dropped == kPackets;
  };
  ASSERT_TRUE(testing::pumpUntil(settled, 20s))
      << "decoded " << state.audio.decodedFrames << " submitted " << state.audio.submittedFrames << " played "
      << state.audio.playedFrames << " dropped " << state.audio.dropped << " " << state.audio.error;
  // The condition above would hold with all ten packets dropped, as 0 / 960 + 10 = 10, so at least
  // one played packet is required separately.
  EXPECT_GT(state.audio.playedFrames, 0u);
  EXPECT_EQ(state.audio.playedFrames % 960, 0u) << "whole 20 ms packets";
  EXPECT_TRUE(state.audio.error.empty()) << state.audio.error;

  // Clearing the viewer switches the engine's audio off and forgets the snapshot.
  m.viewer().stop();
  // Equality with a default snapshot covers the counters as well as the switch, so nothing of this
  // session shows in the next.
  EXPECT_EQ(state.audio, KeloAudioSnapshot{});
  EXPECT_FALSE(state.visible);
}

}  // namespace
}  // namespace velmora
