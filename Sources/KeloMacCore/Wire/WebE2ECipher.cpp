/*
 * Seals and opens binary messages with two keys derived from one root, one for each direction. The
 * role given to create decides which key sends and which receives, so one side's tx key is the
 * other side's rx key. Both directions share one lock and one failed flag, so a cipher error while
 * sealing also stops opening, and a refused message stops sealing.
 */
#include "KeloMacCore/Wire/WebE2ECipher.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "KeloMacCore/Wire/ProtocolLabels.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"

namespace velmora {

struct WebE2ECipher::State {
  State(SealingDirection send, SealingDirection receive) : tx(std::move(send)), rx(std::move(receive)) {}

  std::mutex lock;
  SealingDirection tx;
  SealingDirection rx;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  // Accepted counters still inside the window. The sorted order lets open cut the outdated ones
  // off the front.
  std::set<std::uint64_t> seen;
  bool failed = false;
};

WebE2ECipher::WebE2ECipher(std::unique_ptr<State> state) : state_(std::move(state)) {}
WebE2ECipher::~WebE2ECipher() = default;

std::expected<std::shared_ptr<WebE2ECipher>, SessionE2EError> WebE2ECipher::create(std::string_view root, bool host) {
  // Unlike the socket keys, the web keys derive from the root's 32 bytes, not its hex text.
  auto ikm = SessionE2E::unhex(root, SessionE2E::rootSize);
  if (!ikm) return std::unexpected(ikm.error());
  auto hostToViewer = SealingDirection::derive(*ikm, {}, ProtocolLabels::webHostToViewer);
  auto viewerToHost = SealingDirection::derive(*ikm, {}, ProtocolLabels::webViewerToHost);
  // Wiped before either result is checked, so that the early returns below leave no root bytes
  // behind.
  secureZero(ikm->data(), ikm->size());
  if (!hostToViewer) return std::unexpected(hostToViewer.error());
  if (!viewerToHost) return std::unexpected(viewerToHost.error());
  auto state = host ? std::make_unique<State>(std::move(*hostToViewer), std::move(*viewerToHost))
                    : std::make_unique<State>(std::move(*viewerToHost), std::move(*hostToViewer));
  return std::shared_ptr<WebE2ECipher>(new WebE2ECipher(std::move(state)));
}

std::expected<Bytes, SessionE2EError> WebE2ECipher::seal(ByteView plain) {
  State& s = *state_;
  std::lock_guard guard(s.lock);
  if (s.failed || plain.empty() || plain.size() > maxMessage || s.sent >= maxCounter) {
    return std::unexpected(SessionE2EError::sessionFailed);
  }
  // Advanced before use: the first message carries 1, as open refuses 0, and no counter is used
  // twice under one key.
  ++s.sent;
  const auto counterBytes = counter(s.sent);
  Bytes out;
  // maxSealed - maxMessage is the fixed overhead of 12 + 16 bytes, so a 100-byte message reserves
  // 128.
  out.reserve(maxSealed - maxMessage + plain.size());
  out.insert(out.end(), ProtocolLabels::webMessageMagic.begin(), ProtocolLabels::webMessageMagic.end());
  out.insert(out.end(), counterBytes.begin(), counterBytes.end());
  // At this point out holds exactly the 12 header bytes. They are copied because out is also the
  // buffer that seal writes to.
  const std::array<std::uint8_t, headerSize> aad = [&] {
    std::array<std::uint8_t, headerSize> a{};
    std::copy(out.begin(), out.end(), a.begin());
    return a;
  }();
  if (auto sealed = s.tx.seal(counterBytes, plain, aad, out); !sealed) {
    s.failed = true;
    return std::unexpected(sealed.error());
  }
  return out;
}

std::expected<Bytes, SessionE2EError> WebE2ECipher::open(ByteView sealed) {
  State& s = *state_;
  std::lock_guard guard(s.lock);
  if (s.failed) return std::unexpected(SessionE2EError::invalidSize);
  const auto fail = [&s](SessionE2EError error) {
    s.failed = true;
    return std::unexpected(error);
  };
  const std::string_view magic = ProtocolLabels::webMessageMagic;
  // The size test has to come first, since the magic comparison and the subspans below read
  // without checking bounds.
  if (sealed.size() < minSealed || sealed.size() > maxSealed ||
      !std::equal(magic.begin(), magic.end(), sealed.begin(), [](char a, std::uint8_t b) {
        return static_cast<std::uint8_t>(a) == b;
      })) {
    return fail(SessionE2EError::invalidSize);
  }
  const ByteView counterView = sealed.subspan(magic.size(), SealingDirection::counterSize);
  const std::uint64_t c = SealingDirection::readCounter(counterView);
  // With received at 2000, counters up to 976 are too old and 977 is the oldest still accepted.
  // Testing received >= window first keeps the unsigned subtraction from wrapping.
  if (c == 0 || c > maxCounter || s.seen.contains(c) || (s.received >= window && c <= s.received - window)) {
    return fail(SessionE2EError::counterReplay);
  }
  SealingDirection::CounterBytes counterBytes{};
  std::copy(counterView.begin(), counterView.end(), counterBytes.begin());
  Bytes plain;
  plain.reserve(sealed.size() - headerSize - 16);
  if (auto opened = s.rx.open(counterBytes, sealed.subspan(headerSize), sealed.first(headerSize), plain); !opened) {
    return fail(opened.error());
  }
  s.received = std::max(s.received, c);
  s.seen.insert(c);
  // Drops just the counters that the window test already refuses, which keeps the set at 1024
  // entries or fewer.
  if (s.received >= window) s.seen.erase(s.seen.begin(), s.seen.upper_bound(s.received - window));
  return plain;
}

}  // namespace velmora
