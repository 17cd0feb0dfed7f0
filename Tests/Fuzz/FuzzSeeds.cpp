// Writes a starting corpus for every fuzz target from the real encoders, so the fuzzers
// begin from valid messages instead of having to discover the layouts.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

std::map<std::string, std::vector<Bytes>> corpus;

void add(const std::string& target, Bytes seed) { corpus[target].push_back(std::move(seed)); }

Bytes frames(const std::vector<PSCTCPMessage>& messages) {
  Bytes out;
  for (const auto& m : messages) {
    auto f = PSCTCPWire::encode(m).value();
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes prefixed(std::uint8_t first, const Bytes& rest) {
  ByteWriter out(1 + rest.size());
  out.u8(first).bytes(rest);
  return out.take();
}

Bytes op(std::uint8_t bits, std::uint8_t type, std::uint8_t sequence, std::uint16_t sizeCode, std::uint8_t fill) {
  return {bits, type, sequence, static_cast<std::uint8_t>(sizeCode), static_cast<std::uint8_t>(sizeCode >> 8), fill};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR [TARGET...]\n", argv[0]);
    return 2;
  }
  // Every named target gets a folder, so each can list it as a seed folder.
  for (int i = 2; i < argc; ++i) fs::create_directories(fs::path(argv[1]) / argv[i]);
  const auto options = PSCViewerOptions::make(1, 60, 2, 0, 8).value();
  const AppleHostVideoPlan plan{2560, 1440, 1280, 720, options};
  const Bytes keyframe{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84};
  const Bytes hevc{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x26, 0x01, 0xAF};
  const auto video = PSCHostWire::video({1000, 250, 1, PSCVideoCodec::h264, true, keyframe}).value();
  const auto hevcVideo = PSCHostWire::video({2000, 300, 2, PSCVideoCodec::hevc, true, hevc}).value();

  const Bytes hello = PSCViewerWire::hello(fuzz::kViewerCode, fuzz::kAttempt, options, 1280, 720).value();
  const Bytes welcome = PSCHostWire::welcome(fuzz::kEpoch, plan).value();
  const Bytes info = PSCHostWire::streamInfo(plan, 0, 2, 200, "libx264").value();
  const Bytes permissions = PSCHostWire::permissions(fuzz::kEpoch, 3, 0x17).value();
  const Bytes ready = PSCViewerWire::ready(fuzz::kEpoch).value();
  const Bytes stream = PSCViewerWire::display(1, 2, options, 1920, 1080).value();
  const Bytes result = PSCHostWire::hostActionResult(fuzz::kEpoch, 1, 7, 1167);
  Bytes audio;
  {
    ByteWriter w;
    w.u32(48000).u16(4).u8(2).u8(0).bytes(Bytes{0xFC, 0xFF, 0xFE, 0x01});
    audio = w.take();
  }
  const std::vector<Bytes> inputs = {
      PSCViewerWire::key(4, true, 2).value(),
      PSCViewerWire::key(298, false, 0x40).value(),
      PSCViewerWire::mouse(100, 200, true).value(),
      PSCViewerWire::mouse(-5, 3, false).value(),
      PSCViewerWire::wheel(-120, 3),
      PSCViewerWire::button(1, true, 640, 360).value(),
      PSCViewerWire::committedText("\xed\x95\x9c\xea\xb8\x80 text").value(),
  };

  // Stream decoder: single frames, a session's worth of frames, and fragments.
  const std::vector<PSCTCPMessage> session = {
      {PSCMessageType::hello, 0, 0, 1, hello},       {PSCMessageType::welcome, 0, 0, 1, welcome},
      {PSCMessageType::ready, 0, 0, 2, ready},       {PSCMessageType::stream, 0, 0, 3, info},
      {PSCMessageType::permissions, 0, 0, 4, permissions}, video,
      {PSCMessageType::input, 3, 0, 5, inputs[0]},   {PSCMessageType::audio, 2, 0, 6, audio},
  };
  for (const auto& m : session) add("PSCTCPStreamDecoderFuzz", frames({m}));
  add("PSCTCPStreamDecoderFuzz", frames(session));

  const std::uint16_t frag = PSCTCPWire::fragment, first = PSCTCPWire::first, last = PSCTCPWire::last;
  const std::vector<PSCTCPMessage> fragments = {
      {0x10, 1, static_cast<std::uint16_t>(frag | first | 1), 9, Bytes(video.body.begin(), video.body.begin() + 10)},
      {0x11, 2, static_cast<std::uint16_t>(frag | first), 4, audio},
      {0x10, 1, static_cast<std::uint16_t>(frag | 1), 9, Bytes(video.body.begin() + 10, video.body.begin() + 20)},
      {0x11, 2, static_cast<std::uint16_t>(frag | last), 4, audio},
      {0x10, 1, static_cast<std::uint16_t>(frag | last | 1), 9, Bytes(video.body.begin() + 20, video.body.end())},
      {0x22, 0, static_cast<std::uint16_t>(frag | first | last), 5, info},
  };
  add("PSCTCPStreamDecoderFuzz", frames(fragments));

  // Reassembler: the same fragments as a stream, and scripts that reach the size limits.
  add("PSCTCPReassemblerFuzz", prefixed(0, frames(fragments)));
  add("PSCTCPReassemblerFuzz", prefixed(0, frames(session)));
  {
    Bytes script{1};
    auto append = [&](Bytes o) { script.insert(script.end(), o.begin(), o.end()); };
    append(op(0x04 | 0x08 | 0x21, 0, 1, 16383, 0xAA));  // channel 1 first, just under the message limit
    append(op(0x04 | 0x21, 0, 1, 2, 0xAB));               // two more bytes: over the message limit
    append(op(0x04 | 0x21, 0, 1, 1, 0xAB));               // one more byte: exactly at the limit
    append(op(0x04 | 0x08 | 0x02, 1, 2, 16384, 0xBB));   // channel 2 first: the total is now full
    append(op(0x04 | 0x08 | 0x03, 2, 3, 1, 0xCC));        // channel 3: over the total
    append(op(0x04 | 0x10 | 0x21, 0, 1, 0, 0xDD));        // channel 1 last
    add("PSCTCPReassemblerFuzz", script);
    Bytes small{2};
    for (std::uint8_t c = 0; c < 4; ++c) {
      auto a = op(static_cast<std::uint8_t>(0x04 | 0x08 | c), c, c, 8, c);
      auto b = op(static_cast<std::uint8_t>(0x04 | 0x10 | c), c, c, 3, c);
      small.insert(small.end(), a.begin(), a.end());
      small.insert(small.end(), b.begin(), b.end());
    }
    add("PSCTCPReassemblerFuzz", small);
  }

  for (const auto& body : inputs) add("PSCHostInputPacketFuzz", body);

  auto controlSeed = [](fuzz::ControlReader reader, const Bytes& body) {
    add("PSCControlMessagesFuzz", prefixed(static_cast<std::uint8_t>(reader), body));
  };
  controlSeed(fuzz::ControlReader::welcome, welcome);
  controlSeed(fuzz::ControlReader::streamInfo, info);
  controlSeed(fuzz::ControlReader::permission, permissions);
  controlSeed(fuzz::ControlReader::audio, audio);
  controlSeed(fuzz::ControlReader::hostActionResult, result);
  controlSeed(fuzz::ControlReader::hello, hello);
  controlSeed(fuzz::ControlReader::ready, ready);
  controlSeed(fuzz::ControlReader::streamConfiguration, stream);
  controlSeed(fuzz::ControlReader::video, video.body);
  controlSeed(fuzz::ControlReader::video, hevcVideo.body);

  add("AnnexBFuzz", keyframe);
  add("AnnexBFuzz", hevc);
  add("AnnexBFuzz", Bytes{0, 0, 0, 0, 1, 9, 0x10, 0, 0});
  add("AnnexBFuzz", Bytes{0x65, 0x88, 0x84});

  // Gateway lines: the first byte picks the line limit (0: the real one).
  for (const char* lines : {
           "{\"event\":\"ping\",\"data\":{}}\n",
           "{\"data\":{\"uniqueId\":\"apple-1\",\"os\":\"macos\"},\"event\":\"uniqueId\"}\r\n"
           "{\"event\":\"relay\",\"data\":{\"kind\":\"session.init\",\"sessionId\":7,\"e\":[1.5,-2e3,true,null]}}\n",
           "{\"event\":\"error\",\"data\":\"\\u00e9\\ud83d\\ude00\"}\n\n{\"event\":\"pong\"",
       }) {
    add("GatewayLineDecoderFuzz", prefixed(0, toBytes(lines)));
    add("GatewayLineDecoderFuzz", prefixed(4, toBytes(lines)));
  }

  // Sealed streams: received bytes (a frame header announcing a body, then bytes that do not open),
  // and scripts of sealed frames: count, then per frame type, channel, flags, long-size flag, size
  // (one or two bytes), fill; then where and how to change a byte, and the piece sizes.
  add("PSCE2EStreamDecoderFuzz", Bytes{0, 3, 0x22, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9});
  add("PSCE2EStreamDecoderFuzz", Bytes{1, 3, 0x02, 0, 0, 0, 0, 40, 0x33, 0x10, 1, 1, 0, 1, 0x00, 0x08, 0x44,
                                       0x03, 0, 0, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0x20, 0x00, 7, 0, 3, 0});
  add("PSCE2EStreamDecoderFuzz", Bytes{1, 2, 0x10, 1, 0, 0, 1, 0xF0, 0xFF, 0x66, 0x10, 1, 0, 0, 1, 0xF0, 0xFF, 0x67,
                                       0, 0, 0x00, 0x10, 0xFF, 0x00, 0x10, 0xFF, 0xFF});
  add("PSCE2EStreamDecoderFuzz", Bytes{1, 1, 0x01, 0, 0, 0, 0, 12, 0x11, 0, 0, 0, 25, 0x80, 1, 0});

  // Key exchange: a hello to a viewer, a reply to a host, whole exchanges with and without a change.
  {
    Bytes hello{0, 40};
    hello.insert(hello.end(), PSCTCPAead::magic.begin(), PSCTCPAead::magic.end());
    hello.resize(hello.size() + PSCTCPAead::nonceSize + 32, 0x5A);
    add("PSCE2EHandshakeFuzz", hello);
    Bytes reply{1, 64};
    reply.resize(reply.size() + 64, 0xA5);
    add("PSCE2EHandshakeFuzz", reply);
    add("PSCE2EHandshakeFuzz", Bytes{2, 3, 0, 0, 7, 2, 0xAA, 0xBB, 3, 1, 2, 3, 5, 1, 9});
    for (std::uint8_t changed = 0; changed < 3; ++changed) {
      add("PSCE2EHandshakeFuzz", Bytes{2, changed, 17, 0x01, 0, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF});
    }
  }

  // Socket authentication: the real challenge header to a viewer, responses to a host, exchanges.
  {
    Bytes challenge{0, 52};
    const Bytes header = PSCSocketHostAuth::challengeHeader(fuzz::kSessionID, fuzz::kViewerCode, fuzz::kHostCode);
    challenge.insert(challenge.end(), header.begin(), header.end());
    challenge.resize(challenge.size() + PSCSocketHostAuth::nonceSize + PSCSocketHostAuth::proofSize, 0x3C);
    add("PSCSocketAuthFuzz", challenge);
    Bytes responses{1, 1, 1};
    responses.resize(responses.size() + 2 * PSCSocketHostAuth::responseSize, 0x77);
    add("PSCSocketAuthFuzz", responses);
    add("PSCSocketAuthFuzz", Bytes{2, 3, 0, 0, 0, 0, 0, 3, 0xCA, 0xFE, 0x00});
    add("PSCSocketAuthFuzz", Bytes{2, 3, 0, 0, 0xC4, 0x09, 20, 0});  // 5 s late: just expired
    for (std::uint8_t changed = 0; changed < 3; ++changed) {
      add("PSCSocketAuthFuzz", Bytes{2, changed, 30, 0x80, 0, 0, 0, 0});
    }
  }

  // Web messages: bytes that do not open, and scripts: viewer seals, count, messages (size, fill),
  // skip past the window, then the order of opening with changes.
  add("WebE2ECipherFuzz", Bytes{0, 40, 0, 'V', 'W', 'E', '1', 0, 0, 0, 0, 0, 0, 0, 1, 9});
  add("WebE2ECipherFuzz", Bytes{1, 0, 3, 5, 0x11, 9, 0x22, 1, 0x33, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  add("WebE2ECipherFuzz", Bytes{1, 1, 2, 5, 0x11, 9, 0x22, 1, 4, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0x40, 2, 0});

  // Negotiation: whole answers per route, with the real end-to-end answer and ticket in place of "$".
  {
    const std::string address = "\"srcUniqueId\":" + std::to_string(fuzz::kHostCode) + ",\"destUniqueId\":" +
                                std::to_string(fuzz::kViewerCode) + ",\"sessionId\":" +
                                std::to_string(fuzz::kSessionID);
    const std::string ack = "{\"kind\":\"session.init.ack\"," + address + ",\"e2e\":\"$\",\"tcp_auth\":\"$\",";
    const std::string end = "{\"kind\":\"session.end\"," + address + ",\"reason\":\"host_closed\"}";
    const std::string nack = "{\"kind\":\"session.init.nack\"," + address + ",\"reason\":\"busy\"}";
    auto negotiation = [](std::uint8_t route, const std::string& lines) {
      add("SessionNegotiationMachineFuzz", prefixed(route, toBytes(lines)));
    };
    negotiation(0, ack + "\"host_endpoint\":{\"port\":5900,\"inside_ip\":\"192.168.1.5,10.0.0.7\",\"public_ip\":"
                     "\"203.0.113.9\",\"android_text_commit\":1}}\n" + end + "\n" + ack +
                     "\"host_endpoint\":{\"port\":1}}");
    negotiation(1, ack + "\"host_endpoint\":{\"port\":5900,\"public_ip\":\"203.0.113.9\",\"host_tcp_cands\":"
                     "[{\"ip\":\"203.0.113.9\",\"port\":40000},{\"ip\":\"10.0.0.7\",\"port\":40001}]}}\n" + end);
    negotiation(2, ack + "\"relayRoomId\":\"room-1\",\"relayIP\":\"198.51.100.4\",\"relayPort\":443,"
                     "\"host_endpoint\":{\"port\":5900}}\n" + end);
    negotiation(0, nack + "\n" + end);
    negotiation(0, "{\"event\":\"relay\",\"data\":\"{\\\"kind\\\":\\\"session.init.nack\\\"," +
                       std::string("\\\"sessionId\\\":\\\"77\\\"}\"}"));
  }

  // End-to-end offers: a real offer with each PSK, as sent and with a bound member replaced.
  for (std::uint8_t psk = 0; psk < 4; ++psk) {
    const std::string offer = "{\"kind\":\"session.init\",\"sessionId\":31,\"srcUniqueId\":" +
                              std::to_string(fuzz::kViewerCode) + ",\"route\":\"direct\",\"transport\":\"tcp\",\"e2e\":\"$\"}";
    add("SessionE2EStoreVerifyFuzz", prefixed(psk, toBytes(offer)));
    add("SessionE2EStoreVerifyFuzz", prefixed(psk, toBytes(offer + "\n{\"transport\":\"dt\"}")));
  }
  add("SessionE2EStoreVerifyFuzz",
      prefixed(1, toBytes("{\"sessionId\":\"+31\",\"srcUniqueId\":123456789,\"e2e\":{\"version\":1,\"publicKey\":\"04" +
                          std::string(128, 'a') + "\",\"proof\":\"" + std::string(64, 'b') + "\"}}")));

  for (const auto& [target, seeds] : corpus) {
    const fs::path dir = fs::path(argv[1]) / target;
    fs::create_directories(dir);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(dir / ("seed-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (dir / ("seed-" + std::to_string(i))).c_str());
        return 1;
      }
    }
  }
  return 0;
}
