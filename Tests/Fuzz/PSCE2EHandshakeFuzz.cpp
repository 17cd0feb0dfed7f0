// The socket key exchange, fed as a transport feeds it. The first byte picks the case:
//   0: received bytes to a viewer, 1: to a host after its hello: neither ever establishes keys,
//      since every proof needs the root;
//   2: a real host and viewer with the same root, their messages in pieces, one byte possibly
//      changed and bytes following the last message: an unchanged exchange establishes both
//      sides with ciphers that talk to each other and hands on exactly the following bytes; a
//      changed one never establishes the side that received the change.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"

using namespace velmora;

namespace {

const std::string kRoot = "5f1e0c2d3b4a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// One end: bytes go to the handshake until it is established, then to `after`.
struct End {
  explicit End(bool host) : handshake(PSCE2EHandshake::create(kRoot, host).value()) {}

  PSCE2EHandshake handshake;
  Bytes outgoing;
  std::shared_ptr<PSCTCPAead> cipher;
  Bytes after;
  std::optional<SessionE2EError> error;
  std::size_t sends = 0;

  bool receive(ByteView chunk) {
    if (cipher) {
      after.insert(after.end(), chunk.begin(), chunk.end());
      return true;
    }
    auto actions = handshake.append(chunk);
    if (!actions) {
      error = actions.error();
      FUZZ_CHECK(handshake.stage() != 2);
      return false;
    }
    for (auto& action : *actions) {
      FUZZ_CHECK(!cipher);  // nothing follows the keys
      if (auto* send = std::get_if<PSCE2EHandshake::Send>(&action)) {
        ++sends;
        outgoing.insert(outgoing.end(), send->bytes.begin(), send->bytes.end());
      } else {
        auto& established = std::get<PSCE2EHandshake::Established>(action);
        FUZZ_CHECK(established.cipher != nullptr);
        cipher = established.cipher;
        after = established.remainder;
      }
    }
    FUZZ_CHECK((handshake.stage() == 2) == (cipher != nullptr));
    return true;
  }
};

void receivedBytes(fuzz::Script& script, bool host) {
  End end(host);
  if (host) FUZZ_CHECK(end.handshake.start().has_value());
  const std::size_t maxPiece = 1 + script.u8();
  // Piece sizes come from the bytes themselves, as a socket's reads would cut them.
  const ByteView bytes = script.rest();
  fuzz::Script sizes(bytes);
  fuzz::inPieces(bytes, sizes, maxPiece, [&](ByteView piece) { return end.receive(piece); });
  FUZZ_CHECK(!end.cipher);
  // A host answers only once keys exist; a viewer answers the hello once.
  FUZZ_CHECK(end.sends <= (host ? 0u : 1u));
}

void exchange(fuzz::Script& script) {
  End host(true), viewer(false);
  // Which message gets a changed byte (0 hello, 1 reply, 2 confirmation, other: none), where, how.
  const std::uint8_t changed = script.u8() % 4;
  const std::uint8_t at = script.u8();
  std::uint8_t mask = script.u8();
  if (changed > 2) mask = 0;
  const std::size_t maxPiece = 1 + script.u8() % 80;
  const ByteView viewerTail = script.take(script.u8());
  const ByteView hostTail = script.take(script.u8());

  // Sends what `from` queued (with its tail, once) to `to`, changed when asked.
  auto deliver = [&](End& from, End& to, std::uint8_t message, ByteView tail) {
    Bytes bytes = std::exchange(from.outgoing, {});
    if (bytes.empty()) return;
    if (message == changed) bytes[at % bytes.size()] ^= mask;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    fuzz::inPieces(bytes, script, maxPiece, [&](ByteView piece) { return to.receive(piece); });
  };

  host.outgoing = host.handshake.start().value();
  FUZZ_CHECK(host.outgoing.size() == PSCE2EHandshake::helloSize);
  deliver(host, viewer, 0, {});
  deliver(viewer, host, 1, viewerTail);
  deliver(host, viewer, 2, hostTail);

  if (mask == 0) {
    FUZZ_CHECK(host.cipher && viewer.cipher);
    FUZZ_CHECK(host.after == Bytes(viewerTail.begin(), viewerTail.end()));
    FUZZ_CHECK(viewer.after == Bytes(hostTail.begin(), hostTail.end()));
    // The two ciphers are the two directions of one socket.
    const Bytes plain{PSCMessageType::ready, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    for (auto [from, to] : {std::pair{&host, &viewer}, std::pair{&viewer, &host}}) {
      const Bytes sealed = from->cipher->seal(plain).value();
      FUZZ_CHECK(PSCE2EStreamDecoder(to->cipher).append(sealed) == plain);
    }
    return;
  }
  // A changed hello or reply fails at the host, a changed confirmation at the viewer (a changed
  // magic already at the viewer).
  if (changed == 2) {
    FUZZ_CHECK(host.cipher && !viewer.cipher && viewer.error == SessionE2EError::hostProof);
  } else {
    FUZZ_CHECK(!host.cipher && !viewer.cipher);
    FUZZ_CHECK(host.error.has_value() || viewer.error.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(fuzz::input(data, size));
  switch (script.u8() % 3) {
    case 0: receivedBytes(script, false); break;
    case 1: receivedBytes(script, true); break;
    default: exchange(script); break;
  }
  return 0;
}
