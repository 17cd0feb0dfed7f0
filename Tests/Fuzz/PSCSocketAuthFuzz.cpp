// Socket authentication, both sides, from one session's ticket. The first byte picks the case:
//   0: received bytes to the viewer's handshake: it answers at most one challenge, spends its
//      key on it, and never reports the host as authenticated;
//   1: responses to the host's ticket: none verifies, and the ticket stays pending;
//   2: the real exchange in pieces, one byte possibly changed, bytes following the host's proof,
//      and the clock possibly moved past the ticket's life: an unchanged exchange in time
//      authenticates and hands on exactly the following bytes; a changed one never does.
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "Support/ManualClock.hpp"

using namespace velmora;

namespace {

constexpr std::uint32_t kSid = fuzz::kSessionID;
constexpr std::uint32_t kViewer = fuzz::kViewerCode;
constexpr std::uint32_t kHost = fuzz::kHostCode;
constexpr auto kLifetime = std::chrono::seconds(5);

// Nonces from a counter, so a run repeats exactly.
PSCSocketHostAuth::Random counterRandom(std::uint8_t seed) {
  return [seed, next = std::uint8_t{0}](std::size_t count) mutable -> std::expected<Bytes, PSCSocketAuthError> {
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(seed ^ next++);
    return bytes;
  };
}

struct Session {
  ManualClock clock;
  PSCSocketHostAuth host = PSCSocketHostAuth::create(kSid, kViewer, kHost, kLifetime, clock, counterRandom(0x5a)).value();
  std::shared_ptr<PSCViewerAuthentication> ticket =
      PSCViewerAuthentication::create(host.acknowledgement().value(), kSid, kViewer, kHost, clock).value();
  PSCViewerAuthHandshake viewer{ticket, counterRandom(0xa5)};
  Bytes responses;
  std::optional<Bytes> remainder;
  bool failed = false;

  bool toViewer(ByteView piece) {
    const auto before = viewer.phase();
    auto actions = viewer.append(piece);
    if (!actions) {
      FUZZ_CHECK(viewer.phase() == PSCViewerAuthHandshake::Phase::stopped ||
                 before == PSCViewerAuthHandshake::Phase::stopped);
      FUZZ_CHECK(viewer.append(piece).error() == PSCSocketAuthError::consumed);
      failed = true;
      return false;
    }
    for (auto& action : *actions) {
      FUZZ_CHECK(!remainder);  // nothing follows authentication
      if (auto* response = std::get_if<PSCViewerAuthHandshake::Response>(&action)) {
        FUZZ_CHECK(responses.empty());  // one challenge per socket
        FUZZ_CHECK(response->bytes.size() == PSCSocketHostAuth::responseSize);
        FUZZ_CHECK(!ticket->pending());  // the key went to this socket
        responses = response->bytes;
      } else {
        remainder = std::get<PSCViewerAuthHandshake::Authenticated>(action).remainder;
      }
    }
    FUZZ_CHECK(remainder.has_value() == (viewer.phase() == PSCViewerAuthHandshake::Phase::complete));
    return true;
  }
};

void receivedBytes(fuzz::Script& script) {
  Session session;
  const std::size_t maxPiece = 1 + script.u8();
  // Piece sizes come from the bytes themselves, as a socket's reads would cut them.
  const ByteView bytes = script.rest();
  fuzz::Script sizes(bytes);
  fuzz::inPieces(bytes, sizes, maxPiece, [&](ByteView piece) { return session.toViewer(piece); });
  FUZZ_CHECK(!session.remainder);
}

void responses(fuzz::Script& script) {
  Session session;
  const Bytes challenge = session.host.challenge().value();
  // Against the real challenge or one the script wrote.
  const bool own = script.flag();
  const ByteView written = script.take(PSCSocketHostAuth::challengeSize + script.u8() % 2);
  while (!script.empty()) {
    const ByteView response = script.take(PSCSocketHostAuth::responseSize - 1 + script.u8() % 3);
    auto proof = session.host.consume(response, own ? ByteView(challenge) : written);
    FUZZ_CHECK(!proof.has_value() && proof.error() == PSCSocketAuthError::invalid);
    FUZZ_CHECK(session.host.pending());
  }
}

void exchange(fuzz::Script& script) {
  Session session;
  const std::uint8_t changed = script.u8() % 4;  // 0 challenge, 1 response, 2 proof, other: none
  const std::uint8_t at = script.u8();
  std::uint8_t mask = script.u8();
  if (changed > 2) mask = 0;
  const auto late = std::chrono::milliseconds(script.u16() * 2);  // up to about 131 s
  const std::size_t maxPiece = 1 + script.u8() % 70;
  const ByteView tail = script.take(script.u8());
  auto change = [&](Bytes bytes, std::uint8_t message) {
    if (message == changed) bytes[at % bytes.size()] ^= mask;
    return bytes;
  };

  // The host checks the response against the challenge it sent, not the one that arrived.
  const Bytes challenge = session.host.challenge().value();
  const Bytes received = change(challenge, 0);
  session.clock.advance(late);
  const bool inTime = late < kLifetime;
  fuzz::inPieces(received, script, maxPiece, [&](ByteView piece) { return session.toViewer(piece); });
  if (session.responses.empty()) {
    FUZZ_CHECK(session.failed && (mask != 0 || !inTime));
    return;
  }
  auto proof = session.host.consume(change(session.responses, 1), challenge);
  if (!proof) {
    FUZZ_CHECK(mask != 0 || !inTime);
    FUZZ_CHECK(session.host.pending() == inTime);
    return;
  }
  FUZZ_CHECK(inTime && !session.host.pending());
  Bytes bytes = change(*proof, 2);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  Bytes after;
  fuzz::inPieces(bytes, script, maxPiece, [&](ByteView piece) {
    if (session.remainder) {
      after.insert(after.end(), piece.begin(), piece.end());
      return true;
    }
    return session.toViewer(piece);
  });
  if (mask != 0) {
    FUZZ_CHECK(!session.remainder);
    return;
  }
  FUZZ_CHECK(session.remainder.has_value());
  session.remainder->insert(session.remainder->end(), after.begin(), after.end());
  FUZZ_CHECK(*session.remainder == Bytes(tail.begin(), tail.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(fuzz::input(data, size));
  switch (script.u8() % 3) {
    case 0: receivedBytes(script); break;
    case 1: responses(script); break;
    default: exchange(script); break;
  }
  return 0;
}
