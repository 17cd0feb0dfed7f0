// The readers of the small control bodies, on both sides. Accepted bodies must lie in range
// and survive a write and a second read unchanged.
#include "FuzzSupport.hpp"
#include "KeloMacCore/Media/AppleRemoteAudioPacket.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCVideoWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

using namespace velmora;
using fuzz::ControlReader;

namespace {

// Hands the body of one input to the reader picked by its first byte, wrapped as a message of the
// matching type where that reader takes one. A rejected body ends the run quietly; an accepted one
// is checked for its ranges or size. Where the opposite side has a writer for it, the values are
// written out and compared, either as bytes or after a second read.
PSCTCPMessage control(std::uint8_t type, ByteView body) { return {type, 0, 0, 1, Bytes(body.begin(), body.end())}; }

void welcome(ByteView body) {
  auto w = PSCTCPWire::welcome(control(PSCMessageType::welcome, body));
  if (!w) return;
  FUZZ_CHECK(w->sessionID != 0 && w->codec <= 1);
  FUZZ_CHECK(w->width >= 1 && w->width <= 7680 && w->height >= 1 && w->height <= 4320);
  FUZZ_CHECK(w->captureWidth >= 1 && w->captureWidth <= 7680 && w->captureHeight >= 1 && w->captureHeight <= 4320);
  // Only the codec comes from the parsed welcome; the other options are fixed, so the comparison
  // below also requires that they leave no trace in what the reader returns.
  auto options = PSCViewerOptions::make(static_cast<std::uint8_t>(w->codec), 30, 0, 0, 8).value();
  auto written = PSCHostWire::welcome(w->sessionID, {w->captureWidth, w->captureHeight, w->width, w->height, options});
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(PSCTCPWire::welcome(control(PSCMessageType::welcome, *written)) == w);
}

void streamInfo(ByteView body) {
  auto info = PSCViewerWire::streamInfo(body);
  if (!info) return;
  FUZZ_CHECK(info->display < info->displayCount && info->codec <= 1 && info->encoder.size() <= 16);
  // A dpi outside 50 to 400 can be read but is not written back here: 40 stops after the range
  // check above, 200 goes on to the round trip.
  if (info->dpi < 50 || info->dpi > 400) return;
  auto options = PSCViewerOptions::make(info->codec, 30, 0, 0, 8).value();
  AppleHostVideoPlan plan{info->captureWidth, info->captureHeight, info->width, info->height, options};
  auto written = PSCHostWire::streamInfo(plan, static_cast<std::uint8_t>(info->display),
                                         static_cast<std::uint8_t>(info->displayCount),
                                         static_cast<std::uint16_t>(info->dpi), info->encoder);
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(PSCViewerWire::streamInfo(*written) == info);
}

void permission(ByteView body) {
  auto p = PSCViewerWire::permission(body, fuzz::kEpoch);
  if (!p) return;
  FUZZ_CHECK(p->mask < 256);
  // Revision 0 gets the mask check only; other revisions must encode to exactly the bytes that
  // were read.
  if (p->revision == 0) return;
  FUZZ_CHECK(PSCHostWire::permissions(fuzz::kEpoch, p->revision, p->mask) == Bytes(body.begin(), body.end()));
}

void audio(ByteView body) {
  auto packet = AppleRemoteAudioPacket::parse(body);
  if (!packet) return;
  // Header and Opus data together must account for the whole body, so no trailing bytes go
  // unnoticed.
  FUZZ_CHECK(packet->opus.size() + AppleRemoteAudioPacket::headerSize == body.size());
  FUZZ_CHECK(packet->channels == 1 || packet->channels == 2);
}

void hostActionResult(ByteView body) {
  auto result = PSCViewerWire::hostActionResult(body);
  if (!result) return;
  FUZZ_CHECK(body.size() == 20);
}

void hello(ByteView body, bool identity) {
  auto message = control(PSCMessageType::hello, body);
  auto h = identity ? PSCHostWire::hello(message, fuzz::kViewerCode, fuzz::kAttempt) : PSCHostWire::parseHello(message);
  if (!h) return;
  // Whichever reader accepted the body, it is written under the fixed viewer code and attempt and
  // read back by the reader that checks them.
  auto written = PSCViewerWire::hello(fuzz::kViewerCode, fuzz::kAttempt, h->options, h->width, h->height);
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(PSCHostWire::hello(control(PSCMessageType::hello, *written), fuzz::kViewerCode, fuzz::kAttempt) == h);
}

void ready(ByteView body) {
  if (!PSCHostWire::ready(control(PSCMessageType::ready, body), fuzz::kEpoch)) return;
  FUZZ_CHECK(PSCViewerWire::ready(fuzz::kEpoch) == Bytes(body.begin(), body.end()));
}

void streamConfiguration(ByteView body) {
  auto config = PSCHostWire::streamConfiguration(control(PSCMessageType::stream, body));
  if (!config) return;
  // The writer takes only options and size, so the display index and action are patched into bytes
  // 8 and 9 before the second read. The check has to come before that, since patching dereferences
  // the result.
  auto written = PSCViewerWire::stream(config->options, config->width, config->height);
  FUZZ_CHECK(written.has_value());
  (*written)[8] = config->displayIndex;
  (*written)[9] = config->displayAction;
  FUZZ_CHECK(PSCHostWire::streamConfiguration(control(PSCMessageType::stream, *written)) == config);
}

void video(ByteView body) {
  // The first body byte doubles as flags and codec so both reach the reader.
  const std::uint8_t selector = body.empty() ? 0 : body[0];
  // The low two bits become the flags and the top two the expected codec, so 0x41 gives flags 1
  // and codec 1, while 0xC0 gives codec 3. The byte also stays in the body.
  PSCTCPMessage message{PSCVideoWire::messageType, PSCVideoWire::videoChannel,
                        static_cast<std::uint16_t>(selector & 3), 1, Bytes(body.begin(), body.end())};
  auto unit = PSCVideoWire::parse(message, static_cast<std::uint8_t>(selector >> 6));
  if (!unit) return;
  FUZZ_CHECK(PSCVideoWire::hasAnnexBPrefix(unit->annexB));
  // The result may be longer than the payload after the header, but not shorter.
  FUZZ_CHECK(unit->annexB.size() >= body.size() - PSCVideoWire::bodyHeaderSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = fuzz::input(data, size);
  if (bytes.empty()) return 0;
  // The modulo maps every byte to a reader: 8 and 17 both select video, and the count case is not
  // reached.
  const auto reader = static_cast<ControlReader>(bytes[0] % static_cast<std::uint8_t>(ControlReader::count));
  const ByteView body = bytes.subspan(1);
  switch (reader) {
    case ControlReader::welcome: welcome(body); break;
    case ControlReader::streamInfo: streamInfo(body); break;
    case ControlReader::permission: permission(body); break;
    case ControlReader::audio: audio(body); break;
    case ControlReader::hostActionResult: hostActionResult(body); break;
    case ControlReader::hello: hello(body, true); hello(body, false); break;
    case ControlReader::ready: ready(body); break;
    case ControlReader::streamConfiguration: streamConfiguration(body); break;
    case ControlReader::video: video(body); break;
    case ControlReader::count: break;
  }
  return 0;
}
