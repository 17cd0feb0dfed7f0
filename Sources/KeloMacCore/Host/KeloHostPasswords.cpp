/*
 * Holds the two host passwords as PSKs and keeps the fixed one in step with the keychain.
 * Construction starts an asynchronous keychain read and draws the first one-time password. The
 * PSKs sit behind lock_ for pskList(), while the display values change on the main queue and are
 * announced through changed(). fixedRevision_ ties the initial read to the user's own changes, so
 * an answer that comes after setFixed() is dropped.
 */
#include "KeloMacCore/Host/KeloHostPasswords.hpp"

#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "KeloMacCore/Platform/MacKeychainExecution.hpp"
#include "KeloMacCore/Platform/MainQueue.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"

namespace velmora {
namespace {

// The largest multiple of the alphabet size that fits a byte: bytes at or above it are redrawn.
constexpr unsigned kUnbiasedLimit = 256 - 256 % KeloHostPasswords::alphabet.size();

}  // namespace

// The random_ fallback covers an empty function in the dependencies. A failed first draw is
// ignored here: oneTimePSK_ then stays empty and pskList() leaves it out.
KeloHostPasswords::KeloHostPasswords(Dependencies dependencies)
    : defaults_(dependencies.defaults),
      main_(dependencies.main),
      random_(dependencies.random ? std::move(dependencies.random) : RandomBytes(SecureRandom::bytes)),
      item_({.keychain = std::move(dependencies.keychain),
             .execution = dependencies.execution ? *dependencies.execution : MacKeychainExecution::shared(),
             .worker = dependencies.worker,
             .main = dependencies.main}) {
  loadFixed();
  (void)renewOneTime();
}

void KeloHostPasswords::loadFixed() {
  // The revision is captured when the read starts, so fixedRead() can tell whether setFixed() ran
  // before the answer came.
  item_.read([this, revision = fixedRevision_](HostPasswordKeychainItem::ReadResult read) {
    fixedRead(revision, std::move(read));
  });
}

void KeloHostPasswords::fixedRead(std::uint64_t revision, HostPasswordKeychainItem::ReadResult read) {
  // The user set or removed the password meanwhile: that choice stands, and the legacy key is gone.
  if (revision != fixedRevision_) {
    fixedLoading_ = false;
    changed();
    return;
  }
  std::optional<SecretBytes> accepted;
  // Keychain content that is not in PSK form counts as no password, which lets a legacy value take
  // its place below.
  if (read && KeloPasswordProof::isPSK(asText(*read))) accepted = std::move(*read);

  bool takingOver = false;
  const auto legacy = defaults_.string(kLegacyHostPasswordDefaultsKey);
  if (accepted) {
    if (legacy) (void)defaults_.remove(kLegacyHostPasswordDefaultsKey);
  } else if (legacy && KeloPasswordProof::isPSK(*legacy)) {
    const ByteView legacyBytes = asBytes(*legacy);
    accepted = SecretBytes(legacyBytes.begin(), legacyBytes.end());
    // Written only where the keychain said the item is absent (or holds garbage), so a locked
    // keychain never has its real item overwritten; the legacy value stays until a write succeeds.
    if (read || read.error() == keychain_status::itemNotFound) {
      takingOver = true;
      // Passed without a move because accepted still goes into fixedPSK_ below. On another
      // keychain error the legacy PSK serves from memory only and no write starts.
      item_.write(accepted, [this](KeychainStatus status) { legacyTakenOver(status); });
    }
  }

  if (accepted) {
    {
      std::lock_guard guard(lock_);
      fixedPSK_ = std::move(accepted);
    }
    fixedConfigured_ = true;
  }
  // Loading ends here unless a take-over write is running; then legacyTakenOver() ends it.
  fixedLoading_ = takingOver;
  changed();
}

void KeloHostPasswords::legacyTakenOver(KeychainStatus status) {
  // After a failed write the legacy value remains, so the next start can try again.
  if (status == keychain_status::success) (void)defaults_.remove(kLegacyHostPasswordDefaultsKey);
  fixedLoading_ = false;
  changed();
}

// Uses rejection sampling: 256 % 36 is 4, so the limit is 252 and each character has exactly seven
// byte values. Byte 251 gives index 35, '9'; bytes 252 to 255 are skipped.
std::expected<std::string, CryptoError> KeloHostPasswords::generateOneTime(const RandomBytes& random) {
  const RandomBytes& source = random ? random : RandomBytes(SecureRandom::bytes);
  std::string text;
  text.reserve(oneTimeLength);
  // Each draw keeps about 98% of its bytes; a source that never yields a usable byte is broken.
  for (int draw = 0; text.size() < oneTimeLength; ++draw) {
    if (draw == 64) return std::unexpected(CryptoError::randomUnavailable);
    auto bytes = source(oneTimeLength);
    if (!bytes) return std::unexpected(bytes.error());
    for (std::uint8_t byte : *bytes) {
      if (byte >= kUnbiasedLimit) continue;
      text.push_back(alphabet[byte % alphabet.size()]);
      if (text.size() == oneTimeLength) break;
    }
  }
  return text;
}

std::expected<void, CryptoError> KeloHostPasswords::renewOneTime() {
  auto text = generateOneTime(random_);
  if (!text) return std::unexpected(text.error());
  {
    std::lock_guard guard(lock_);
    // The PSK counts from here on; the text for display follows through publish(), later when the
    // caller is off the main queue.
    oneTimePSK_ = KeloPasswordProof::pskSecret(*text);
  }
  publish([this, text = std::move(*text)] { oneTime_ = text; });
  return {};
}

void KeloHostPasswords::setFixed(std::string_view password, Stored stored) {
  std::optional<SecretBytes> psk;
  if (!password.empty()) psk = KeloPasswordProof::pskSecret(password);
  {
    std::lock_guard guard(lock_);
    // Copied, because psk is still read below and then moved into the keychain write.
    fixedPSK_ = psk;
  }
  ++fixedRevision_;
  (void)defaults_.remove(kLegacyHostPasswordDefaultsKey);
  fixedConfigured_ = psk.has_value();
  lastWrite_ = psk ? FixedWrite::storing : FixedWrite::removing;
  // Writes can overlap, so they are counted. After a set and a quick removal the count is 2, and
  // fixedWrite() reports removing until both are answered.
  ++pendingWrites_;
  item_.write(std::move(psk), [this, stored = std::move(stored)](KeychainStatus status) mutable {
    --pendingWrites_;
    // Observers hear of the finished write before the caller's own callback runs.
    changed();
    if (!stored) return;
    if (status == keychain_status::success) {
      stored({});
    } else {
      stored(std::unexpected(status));
    }
  });
  changed();
}

std::vector<std::string> KeloHostPasswords::pskList() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> list;
  if (!oneTimePSK_.empty()) list.emplace_back(asText(oneTimePSK_));
  if (fixedPSK_) list.emplace_back(asText(*fixedPSK_));
  return list;
}

void KeloHostPasswords::changed() {
  if (onChange_) onChange_();
}

void KeloHostPasswords::publish(std::function<void()> change) {
  auto apply = [this, change = std::move(change)] {
    change();
    changed();
  };
  // On the main queue the change applies inline, so oneTime() is already new when renewOneTime()
  // returns.
  if (main_.isCurrent()) {
    apply();
  } else {
    main_.post(std::move(apply));
  }
}

}  // namespace velmora
