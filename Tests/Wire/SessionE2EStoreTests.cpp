/*
 * Tests the key exchange between a viewer and a host, and the store that keeps its state. The
 * viewer's offer adds a public key and proof to a request, the host's accept (verify, then commit)
 * derives a root, ack adds the host's key and proof to the answer, and finish lets the viewer
 * derive the same root. The steps depend on this order, and entries are looked up by session id
 * and role, where false means viewer and true means host. A manual clock drives expiry, so no test
 * waits. The last tests pin the derivations to fixed values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/HexBytes.hpp"
#include "Support/ManualClock.hpp"
#include "Wire/E2EPrinters.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Object = JSONValue::Object;

constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kHost = 444555666;
constexpr std::uint32_t kSid = 77;

// Gives the lower-case hex SHA-256 of the password, 64 characters. The store refuses upper-case
// digits and other lengths, so requests and the host's list both use this form.
std::string psk(std::string_view password) { return hexEncode(sha256(asBytes(password))); }

Object request(std::uint32_t sid = kSid, std::string pskHex = psk("secret")) {
  Object fields{{"kind", "session.init"},
                {"sessionId", static_cast<std::int64_t>(sid)},
                {"srcUniqueId", static_cast<std::int64_t>(kViewer)},
                {"destUniqueId", static_cast<std::int64_t>(kHost)},
                {"passwordHash", "legacy"},
                {"mode", "D"}};
  // An empty pskHex leaves the member out altogether, which is a different input from a member
  // holding an empty string; the test without a password covers both.
  if (!pskHex.empty()) fields["pskHex"] = pskHex;
  return fields;
}

// The answer travels the other way, so source and destination are swapped compared with request.
Object answerFields(std::uint32_t sid = kSid, std::string kind = "session.init.ack") {
  return Object{{"kind", kind},
                {"sessionId", static_cast<std::int64_t>(sid)},
                {"srcUniqueId", static_cast<std::int64_t>(kHost)},
                {"destUniqueId", static_cast<std::int64_t>(kViewer)}};
}

const JSONValue& member(const Object& fields, const std::string& key) {
  // The function returns a reference, so the value for an absent key has to be static to outlive
  // the call. For a key that is found, the reference points into fields and is good as long as
  // that entry stays in place.
  static const JSONValue missing;
  auto it = fields.find(key);
  return it == fields.end() ? missing : it->second;
}

// Two devices, each with its own store, and a clock both share.
class SessionE2EStoreTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the clock has to stand above the stores that
  // are constructed with it.
  ManualClock clock;
  SessionE2EStore viewer{SessionE2EStore::Limits{}, clock};
  SessionE2EStore host{SessionE2EStore::Limits{}, clock};
  std::vector<std::string> passwords{psk("other"), psk("secret")};

  // The whole gateway exchange; returns the host's matched password.
  std::expected<std::string, SessionE2EError> negotiate(Object fields) {
    if (auto offered = viewer.offer(fields, kViewer); !offered) return std::unexpected(offered.error());
    auto matched = host.accept(fields, kHost, passwords);
    if (!matched) return matched;
    Object ack = answerFields(SessionE2EStore::uint32(fields, "sessionId").value_or(0));
    if (auto acked = host.ack(ack); !acked) return std::unexpected(acked.error());
    if (auto finished = viewer.finish(ack); !finished) return std::unexpected(finished.error());
    return matched;
  }
};

TEST_F(SessionE2EStoreTest, SamePasswordGivesSameRootAndCode) {
  auto matched = negotiate(request());
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(*matched, psk("secret"));  // the second password of the host's list
  const SecretBytes root = viewer.secret(kSid, false);
  EXPECT_EQ(root.size(), 64u);
  EXPECT_EQ(root, host.secret(kSid, true));
  const std::string code = viewer.verificationCode(kSid, false);
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code, host.verificationCode(kSid, true));
}

TEST_F(SessionE2EStoreTest, WithoutPasswordBothSidesAgreeOnKeyAgreementAlone) {
  Object absent = request(1, "");
  Object blank = request(2, "");
  blank["pskHex"] = "";
  // Session ids 1 and 2 give the two forms separate entries in both stores, so the second pass
  // cannot succeed on state left by the first.
  for (Object fields : {absent, blank}) {
    const std::uint32_t sid = *SessionE2EStore::uint32(fields, "sessionId");
    ASSERT_TRUE(viewer.offer(fields, kViewer).has_value());
    EXPECT_EQ(*member(fields, "e2e").findString("proof"), "");
    auto matched = host.accept(fields, kHost, passwords);
    ASSERT_TRUE(matched.has_value());
    // The host has passwords configured, yet an offer without a proof matches none of them and
    // reports an empty password. Callers therefore have to treat an empty match as not
    // authenticated by password, not as a failure.
    EXPECT_EQ(*matched, "");
    Object ack = answerFields(sid);
    ASSERT_TRUE(host.ack(ack).has_value());
    ASSERT_TRUE(viewer.finish(ack).has_value());
    EXPECT_FALSE(viewer.secret(sid, false).empty());
    EXPECT_EQ(viewer.secret(sid, false), host.secret(sid, true));
    EXPECT_EQ(viewer.verificationCode(sid, false), host.verificationCode(sid, true));
  }
}

TEST_F(SessionE2EStoreTest, WrongPasswordIsRefusedAndStoresNothing) {
  // The list is replaced before the exchange so that no entry can reproduce the viewer's proof.
  // The viewer's own offer still succeeds; the refusal comes from accept.
  passwords = {psk("other")};
  EXPECT_EQ(negotiate(request()).error(), SessionE2EError::authFailed);
  EXPECT_TRUE(host.secret(kSid, true).empty());
}

TEST_F(SessionE2EStoreTest, OfferRewritesOnlyItsOwnMembers) {
  Object fields = request();
  ASSERT_TRUE(viewer.offer(fields, kViewer).has_value());
  // The password hash must not travel with the request: pskHex is blanked and passwordHash is
  // removed, while members such as mode are kept.
  EXPECT_EQ(member(fields, "pskHex"), JSONValue(""));
  EXPECT_FALSE(fields.contains("passwordHash"));
  EXPECT_EQ(member(fields, "mode"), JSONValue("D"));
  const JSONValue& e2e = member(fields, "e2e");
  EXPECT_EQ(e2e.findInteger("version"), 1);
  // An uncompressed P-256 style point is 1 + 32 + 32 = 65 bytes, so 130 hex characters; the proof
  // is 32 bytes, so 64.
  EXPECT_EQ(e2e.findString("publicKey")->size(), 130u);
  EXPECT_EQ(e2e.findString("proof")->size(), 64u);

  // The same message passing again changes nothing; a fresh copy gets a new key pair.
  Object again = fields;
  ASSERT_TRUE(viewer.offer(again, kViewer).has_value());
  EXPECT_EQ(again, fields);
  Object fresh = request();
  ASSERT_TRUE(viewer.offer(fresh, kViewer).has_value());
  EXPECT_NE(*member(fresh, "e2e").findString("publicKey"), *e2e.findString("publicKey"));

  // A message of another kind passes through with success and no change, so a caller can hand over
  // messages without sorting them first.
  Object other = request();
  other["kind"] = "session.end";
  const Object before = other;
  ASSERT_TRUE(viewer.offer(other, kViewer).has_value());
  EXPECT_EQ(other, before);
}

TEST_F(SessionE2EStoreTest, OfferRefusesBadRequestsAndLeavesThemUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Object&)> change;
    std::uint32_t self;
    SessionE2EError error;
  };
  // Each change is applied to a fresh valid request, so a row fails for its own reason. The row
  // with an empty change uses kHost as the local device, which makes the local id equal to the
  // destination.
  const std::vector<Case> cases = {
      {"upper-case psk", [](Object& f) { f["pskHex"] = psk("secret").replace(0, 1, "A"); }, kViewer,
       SessionE2EError::encoding},
      {"63-character psk", [](Object& f) { f["pskHex"] = psk("secret").substr(1); }, kViewer,
       SessionE2EError::encoding},
      {"psk with a non-hex character", [](Object& f) { f["pskHex"] = psk("secret").replace(5, 1, "g"); }, kViewer,
       SessionE2EError::encoding},
      {"destination is this device", [](Object&) {}, kHost, SessionE2EError::binding},
      {"unknown route", [](Object& f) { f["route"] = "punch"; }, kViewer, SessionE2EError::binding},
      {"unknown transport", [](Object& f) { f["transport"] = "udp"; }, kViewer, SessionE2EError::binding},
      {"no session id", [](Object& f) { f.erase("sessionId"); }, kViewer, SessionE2EError::binding},
      {"session id 0", [](Object& f) { f["sessionId"] = 0; }, kViewer, SessionE2EError::binding},
      {"no destination", [](Object& f) { f.erase("destUniqueId"); }, kViewer, SessionE2EError::binding},
  };
  for (const Case& c : cases) {
    Object fields = request();
    c.change(fields);
    const Object before = fields;
    auto result = viewer.offer(fields, c.self);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Offer rewrites its argument, so a refusal must come before the first edit; otherwise the
    // caller would be left with a half-changed request.
    EXPECT_EQ(fields, before) << c.name;
  }
  EXPECT_TRUE(viewer.secret(kSid, false).empty());
}

TEST(SessionE2EStoreBinding, DefaultsAndLayout) {
  // The text "+42" appears in the binding as 42. Both sides must build identical bytes, so the
  // number is written from its parsed value and not copied from the message.
  Object fields{{"sessionId", "+42"}};
  auto text = SessionE2EStore::binding(fields, 5, 6, "pub");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "bind-v1\n42\n5\n6\ndirect\ntcp\npub");
  fields["route"] = "relay";
  fields["transport"] = "dt";
  EXPECT_EQ(*SessionE2EStore::binding(fields, 5, 6, "pub"), "bind-v1\n42\n5\n6\nrelay\ndt\npub");
  // The transport member is still "dt" from the step before, which shows that the two defaults
  // apply independently.
  fields["route"] = 7;  // not a string: the default
  EXPECT_EQ(*SessionE2EStore::binding(fields, 5, 6, "pub"), "bind-v1\n42\n5\n6\ndirect\ndt\npub");
  EXPECT_EQ(SessionE2EStore::binding(fields, 5, 5, "pub").error(), SessionE2EError::binding);
  EXPECT_EQ(SessionE2EStore::binding(fields, 0, 6, "pub").error(), SessionE2EError::binding);
}

TEST(SessionE2EStoreNumbers, NumberFieldForms) {
  // Identifiers are whole numbers from 1 to 4294967295, given as an integer, a whole
  // floating-point value or decimal text with an optional plus sign. Zero is refused in number and
  // text form alike, and 4294967296 is one past the range in all three forms. Booleans and null do
  // not convert.
  const std::vector<std::pair<JSONValue, std::optional<std::uint32_t>>> cases = {
      {JSONValue(7), 7u},
      {JSONValue(4294967295LL), 4294967295u},
      {JSONValue(4294967296LL), std::nullopt},
      {JSONValue(0), std::nullopt},
      {JSONValue(-3), std::nullopt},
      {JSONValue(12.0), 12u},
      {JSONValue(12.5), std::nullopt},
      {JSONValue(4294967296.0), std::nullopt},
      {JSONValue("123"), 123u},
      {JSONValue("+123"), 123u},
      {JSONValue("0"), std::nullopt},
      {JSONValue(""), std::nullopt},
      {JSONValue("+"), std::nullopt},
      {JSONValue("-1"), std::nullopt},
      {JSONValue(" 1"), std::nullopt},
      {JSONValue("12a"), std::nullopt},
      {JSONValue("4294967296"), std::nullopt},
      {JSONValue(true), std::nullopt},
      {JSONValue(nullptr), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    Object fields{{"n", value}};
    EXPECT_EQ(SessionE2EStore::uint32(fields, "n"), expected) << *value.serialize();
  }
  EXPECT_EQ(SessionE2EStore::uint32(Object{}, "n"), std::nullopt);
}

TEST_F(SessionE2EStoreTest, HostRefusesMalformedOffers) {
  Object good = request();
  ASSERT_TRUE(viewer.offer(good, kViewer).has_value());
  const std::string pub = *member(good, "e2e").findString("publicKey");
  const std::string proof = *member(good, "e2e").findString("proof");
  // With a key the viewer did not offer, a proof cannot match: the point tests offer none.
  const std::string coordinateOne = std::string(63, '0') + "1";

  struct Case {
    const char* name;
    JSONValue e2e;
    SessionE2EError error;
  };
  // The rows follow the order of checks. The object's shape and version come first, with version
  // needing to be the integer 1 and not 1.0 or "1"; then the length and case of the hex; then the
  // point itself. The compressed row keeps the full 130 characters and changes the leading byte to
  // 02, so it gets past the length check and fails as a point.
  const std::vector<Case> cases = {
      {"fourth member", Object{{"version", 1}, {"publicKey", pub}, {"proof", proof}, {"x", 1}},
       SessionE2EError::updateRequired},
      {"version as string", Object{{"version", "1"}, {"publicKey", pub}, {"proof", proof}},
       SessionE2EError::updateRequired},
      {"version as number", Object{{"version", 1.0}, {"publicKey", pub}, {"proof", proof}},
       SessionE2EError::updateRequired},
      {"version 2", Object{{"version", 2}, {"publicKey", pub}, {"proof", proof}}, SessionE2EError::updateRequired},
      {"not an object", JSONValue("e2e"), SessionE2EError::updateRequired},
      {"short public key", Object{{"version", 1}, {"publicKey", pub.substr(2)}, {"proof", proof}},
       SessionE2EError::encoding},
      {"upper-case public key", Object{{"version", 1}, {"publicKey", "04" + std::string(128, 'A')}, {"proof", proof}},
       SessionE2EError::encoding},
      {"63-character proof", Object{{"version", 1}, {"publicKey", pub}, {"proof", proof.substr(1)}},
       SessionE2EError::encoding},
      {"off-curve point",
       Object{{"version", 1}, {"publicKey", "04" + coordinateOne + coordinateOne}, {"proof", ""}},
       SessionE2EError::publicKey},
      {"identity", Object{{"version", 1}, {"publicKey", "04" + std::string(128, '0')}, {"proof", ""}},
       SessionE2EError::publicKey},
      {"compressed form", Object{{"version", 1}, {"publicKey", "02" + pub.substr(2)}, {"proof", ""}},
       SessionE2EError::publicKey},
  };
  for (const Case& c : cases) {
    Object fields = good;
    fields["e2e"] = c.e2e;
    auto result = host.accept(fields, kHost, passwords);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  Object noE2e = good;
  noE2e.erase("e2e");
  EXPECT_EQ(host.accept(noE2e, kHost, passwords).error(), SessionE2EError::updateRequired);
  Object noViewer = good;
  noViewer.erase("srcUniqueId");
  EXPECT_EQ(host.accept(noViewer, kHost, passwords).error(), SessionE2EError::binding);
  // After all these refusals the host must hold nothing for the session.
  EXPECT_TRUE(host.secret(kSid, true).empty());
}

// A refused request must never replace the keys of a live session: verify stores nothing.
TEST_F(SessionE2EStoreTest, VerifyStoresNothingUntilCommit) {
  Object first = request();
  ASSERT_TRUE(viewer.offer(first, kViewer).has_value());
  auto acceptance = host.verify(first, kHost, passwords);
  ASSERT_TRUE(acceptance.has_value());
  EXPECT_EQ(acceptance->password(), psk("secret"));
  EXPECT_EQ(acceptance->sessionID(), kSid);
  EXPECT_EQ(acceptance->viewer(), kViewer);
  Object ack = answerFields();
  // Until commit the host has no entry, so there is nothing to answer with and ack refuses.
  EXPECT_EQ(host.ack(ack).error(), SessionE2EError::missingOffer);
  EXPECT_TRUE(host.secret(kSid, true).empty());

  // The code is read before the commit because the acceptance is moved from in the next line. It
  // can thus be shown while admission is still being decided, and it equals the code of the
  // committed session.
  const std::string code = acceptance->verificationCode();
  ASSERT_TRUE(host.commit(std::move(*acceptance)).has_value());
  EXPECT_EQ(host.verificationCode(kSid, true), code);
  const SecretBytes root = host.secret(kSid, true);

  // Another request with the same session id, verified but refused by admission.
  Object intruder = request(kSid, psk("other"));
  // A separate store creates the second offer, so the first viewer's entry is not disturbed. Its
  // password "other" is also in the host's list, which is why verify succeeds and the unchanged
  // root proves something.
  SessionE2EStore elsewhere(SessionE2EStore::Limits{}, clock);
  ASSERT_TRUE(elsewhere.offer(intruder, kViewer).has_value());
  ASSERT_TRUE(host.verify(intruder, kHost, passwords).has_value());
  EXPECT_EQ(host.secret(kSid, true), root);

  // Committed, it replaces the entry.
  ASSERT_TRUE(host.accept(intruder, kHost, passwords).has_value());
  EXPECT_NE(host.secret(kSid, true), root);
}

TEST_F(SessionE2EStoreTest, RepeatedRequestGetsTheSameAnswer) {
  Object fields = request();
  ASSERT_TRUE(viewer.offer(fields, kViewer).has_value());
  ASSERT_EQ(host.accept(fields, kHost, passwords), psk("secret"));
  Object first = answerFields();
  ASSERT_TRUE(host.ack(first).has_value());
  // Accepting the same request again must not create a new host key pair. A viewer that has
  // already finished with the first answer would otherwise hold a different root, so both answers
  // carry an identical e2e member even though their kinds differ.
  ASSERT_EQ(host.accept(fields, kHost, passwords), psk("secret"));
  Object second = answerFields(kSid, "session.crypto.ready");
  ASSERT_TRUE(host.ack(second).has_value());
  EXPECT_EQ(member(first, "e2e"), member(second, "e2e"));
}

TEST_F(SessionE2EStoreTest, AckTouchesOnlyAnswersForItsViewer) {
  Object fields = request();
  ASSERT_TRUE(viewer.offer(fields, kViewer).has_value());
  ASSERT_TRUE(host.accept(fields, kHost, passwords).has_value());

  // A refusal sent to the viewer needs no keys, so ack reports success and leaves it as it was.
  Object nack = answerFields(kSid, "session.init.nack");
  const Object before = nack;
  ASSERT_TRUE(host.ack(nack).has_value());
  EXPECT_EQ(nack, before);

  Object otherSession = answerFields(kSid + 1);
  EXPECT_EQ(host.ack(otherSession).error(), SessionE2EError::missingOffer);
  // The session id matches but the viewer does not. The entry is tied to both, so the answer gets
  // no key material.
  Object otherViewer = answerFields();
  otherViewer["destUniqueId"] = 999888777;
  EXPECT_EQ(host.ack(otherViewer).error(), SessionE2EError::missingOffer);
  EXPECT_FALSE(otherViewer.contains("e2e"));
  Object noSid = answerFields();
  noSid.erase("sessionId");
  EXPECT_EQ(host.ack(noSid).error(), SessionE2EError::missingOffer);
}

TEST_F(SessionE2EStoreTest, FinishChecksTheHostsAnswer) {
  Object fields = request();
  ASSERT_TRUE(viewer.offer(fields, kViewer).has_value());
  EXPECT_EQ(viewer.verificationCode(kSid, false), "");

  // The same request answered by a host that matched another password: its proof cannot verify.
  SessionE2EStore wrongHost(SessionE2EStore::Limits{}, clock);
  Object tampered = fields;
  JSONValue::Object e2e = *member(fields, "e2e").asObject();
  // With the proof blanked, this host derives its root from an empty password while the viewer
  // still uses the real one. The roots differ, so the host's proof fails on the viewer's side.
  e2e["proof"] = "";  // as if no password were offered: the host answers for an empty password
  tampered["e2e"] = e2e;
  ASSERT_TRUE(wrongHost.accept(tampered, kHost, passwords).has_value());
  Object wrongAnswer = answerFields();
  ASSERT_TRUE(wrongHost.ack(wrongAnswer).has_value());
  EXPECT_EQ(viewer.finish(wrongAnswer).error(), SessionE2EError::transcriptAuthFailed);
  // A failed answer must not use up the offer; the correct answer further down still completes it.
  EXPECT_TRUE(viewer.secret(kSid, false).empty());  // still offered

  ASSERT_TRUE(host.accept(fields, kHost, passwords).has_value());
  Object answer = answerFields();
  ASSERT_TRUE(host.ack(answer).has_value());
  Object fromOtherHost = answer;
  fromOtherHost["srcUniqueId"] = 123123123;
  EXPECT_EQ(viewer.finish(fromOtherHost).error(), SessionE2EError::missingRequest);
  ASSERT_TRUE(viewer.finish(answer).has_value());
  // Delivering the identical answer twice is harmless. A different answer for a completed session
  // is refused as a replay, so it cannot change the established root, as the next lines check.
  ASSERT_TRUE(viewer.finish(answer).has_value());
  EXPECT_EQ(viewer.finish(wrongAnswer).error(), SessionE2EError::ackReplay);
  EXPECT_EQ(viewer.secret(kSid, false), host.secret(kSid, true));

  Object unknown = answerFields(kSid + 5);
  unknown["e2e"] = member(answer, "e2e");
  EXPECT_EQ(viewer.finish(unknown).error(), SessionE2EError::missingRequest);
  Object noE2e = answerFields();
  EXPECT_EQ(viewer.finish(noE2e).error(), SessionE2EError::updateRequired);
}

TEST_F(SessionE2EStoreTest, EntriesExpireOnTheMonotonicClockUnlessRetained) {
  ASSERT_TRUE(negotiate(request(1)).has_value());
  ASSERT_TRUE(negotiate(request(2)).has_value());
  Object offeredOnly = request(3);
  ASSERT_TRUE(viewer.offer(offeredOnly, kViewer).has_value());
  // Session 3 was offered but never finished. Retaining it must not lengthen its life, which the
  // late answer below confirms.
  viewer.retain(3, false, SessionE2EStore::mediaRetention);  // no root yet: no effect
  host.retain(2, true, SessionE2EStore::mediaRetention);
  viewer.retain(2, false, SessionE2EStore::mediaRetention);

  // Entries last 120 seconds inclusive: at 120 they are readable and at 121 they are gone. Session
  // 2 survives on both sides because each side retained it separately.
  clock.advance(120s);  // expiring exactly now still counts as alive
  EXPECT_FALSE(host.secret(1, true).empty());
  clock.advance(1s);
  host.retain(1, true, SessionE2EStore::mediaRetention);  // too late: an expired entry stays gone
  EXPECT_TRUE(host.secret(1, true).empty());
  EXPECT_TRUE(viewer.secret(1, false).empty());
  EXPECT_EQ(host.verificationCode(1, true), "");
  Object late = answerFields(3);
  // The key and proof are malformed on purpose. The expected missingRequest shows that the expired
  // entry is noticed before their contents are examined.
  late["e2e"] = Object{{"version", 1}, {"publicKey", "x"}, {"proof", "y"}};
  EXPECT_EQ(viewer.finish(late).error(), SessionE2EError::missingRequest);
  EXPECT_FALSE(host.secret(2, true).empty());
  EXPECT_EQ(host.secret(2, true), viewer.secret(2, false));

  host.forget(2, true);
  EXPECT_TRUE(host.secret(2, true).empty());
}

TEST(SessionE2EStoreLimits, RemoteOffersCannotStarveOutgoingSessions) {
  ManualClock clock;
  SessionE2EStore::Limits limits;
  // Six places in total with at most three per role, so three remote offers use up the host role
  // and leave three for this device's own sessions.
  limits.capacity = 6;
  limits.perRoleCapacity = 3;
  SessionE2EStore store(limits, clock);
  SessionE2EStore peer(SessionE2EStore::Limits{}, clock);
  const std::vector<std::string> none;

  std::vector<Object> remotes;
  for (std::uint32_t sid = 1; sid <= 3; ++sid) {
    Object remote = request(sid, "");
    ASSERT_TRUE(peer.offer(remote, kViewer).has_value());
    ASSERT_TRUE(store.accept(remote, kHost, none).has_value()) << sid;
    remotes.push_back(remote);
  }
  Object fourth = request(4, "");
  ASSERT_TRUE(peer.offer(fourth, kViewer).has_value());
  // Verifying needs no free place, as nothing is stored; the limit is applied at commit.
  auto verified = store.verify(fourth, kHost, none);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(store.commit(std::move(*verified)).error(), SessionE2EError::requestLimit);
  // Repeating a stored request is answered; replacing one counts against the limit.
  EXPECT_TRUE(store.accept(remotes[0], kHost, none).has_value());
  // Calling peer.offer on a new request object produces a new key pair, so this is a different
  // request under a stored session id. With the role full it is refused and does not overwrite the
  // entry.
  Object replacement = request(1, "");
  ASSERT_TRUE(peer.offer(replacement, kViewer).has_value());
  EXPECT_EQ(store.accept(replacement, kHost, none).error(), SessionE2EError::requestLimit);

  // This device's own outgoing sessions still get their entries.
  for (std::uint32_t sid = 10; sid < 13; ++sid) {
    // No host entry has expired or been removed here, so these three succeed only because the
    // roles are counted apart. The one after them is refused with its fields untouched.
    Object own = request(sid);
    ASSERT_TRUE(store.offer(own, kViewer).has_value()) << sid;
  }
  Object oneTooMany = request(13);
  const Object before = oneTooMany;
  EXPECT_EQ(store.offer(oneTooMany, kViewer).error(), SessionE2EError::requestLimit);
  EXPECT_EQ(oneTooMany, before);

  // One second past the 120-second lifetime frees the places. The refused request was left
  // unchanged, so the same object can be offered again.
  clock.advance(121s);
  EXPECT_TRUE(store.offer(oneTooMany, kViewer).has_value());
}

TEST(SessionE2EStoreLimits, DefaultCapacityIs128) {
  ManualClock clock;
  SessionE2EStore store(SessionE2EStore::Limits{}, clock);
  SessionE2EStore peer(SessionE2EStore::Limits{}, clock);
  const std::vector<std::string> none;
  // Both roles use the same session ids, and still 64 + 64 = 128 entries fit: an id under one role
  // does not collide with the same id under the other.
  for (std::uint32_t sid = 1; sid <= 64; ++sid) {
    Object own = request(sid);
    ASSERT_TRUE(store.offer(own, kViewer).has_value());
    Object remote = request(sid, "");
    ASSERT_TRUE(peer.offer(remote, kViewer).has_value());
    ASSERT_TRUE(store.accept(remote, kHost, none).has_value());
  }
  Object own = request(65);
  EXPECT_EQ(store.offer(own, kViewer).error(), SessionE2EError::requestLimit);
  clock.advance(121s);
  EXPECT_TRUE(store.offer(own, kViewer).has_value());
}

// The host's 64 entries all taken by requests anyone can send: an answer to a verified password
// takes the place of the oldest one that no media has read, and nothing else does.
TEST(SessionE2EStoreLimits, AnUnprovenEntryMakesWayForAProvenOne) {
  struct Case {
    const char* name;
    bool fillProven;     // the 64 entries prove a password
    bool fillRetained;   // media read their roots
    bool nextProven;     // the 65th request proves a password
    bool admitted;
  } cases[] = {
      {"unproven entries make way for a password", false, false, true, true},
      {"not for another request without one", false, false, false, false},
      {"entries whose media runs stay", false, true, true, false},
      {"proven entries stay", true, false, true, false},
  };
  const std::vector<std::string> passwords{psk("secret")};
  for (const auto& c : cases) {
    ManualClock clock;
    SessionE2EStore store(SessionE2EStore::Limits{}, clock);
    SessionE2EStore peer(SessionE2EStore::Limits{}, clock);
    const auto accept = [&](std::uint32_t sid, bool proven) {
      Object remote = request(sid, proven ? psk("secret") : "");
      EXPECT_TRUE(peer.offer(remote, kViewer).has_value());
      // The peer has the same limit of 64 viewer entries. Without this, its own store would refuse
      // the 65th offer before the store under test saw it.
      peer.forget(sid, false);
      return store.accept(remote, kHost, passwords);
    };
    for (std::uint32_t sid = 1; sid <= 64; ++sid) {
      ASSERT_TRUE(accept(sid, c.fillProven).has_value()) << c.name << " " << sid;
      if (c.fillRetained) store.retain(sid, true, SessionE2EStore::mediaRetention);
      // The 1 ms steps make session 1 the oldest without doubt. All 64 take 64 ms, far below the
      // 120-second lifetime, so a missing entry means displacement and not expiry.
      clock.advance(1ms);
    }
    const auto result = accept(65, c.nextProven);
    // Admission and displacement go together: if the 65th request gets in, session 1 has lost its
    // entry and no other has; if it is refused, all 64 remain.
    EXPECT_EQ(result.has_value(), c.admitted) << c.name;
    EXPECT_EQ(store.secret(65, true).empty(), !c.admitted) << c.name;
    EXPECT_EQ(store.secret(1, true).empty(), c.admitted) << c.name << ": the oldest entry";
    for (std::uint32_t sid = 2; sid <= 64; ++sid) EXPECT_FALSE(store.secret(sid, true).empty()) << c.name << " " << sid;
  }
}

// A request that can no longer lead to media gives its entry back, and only its own.
TEST(SessionE2EStoreLimits, AnEndedRequestGivesItsEntryBack) {
  ManualClock clock;
  SessionE2EStore store(SessionE2EStore::Limits{}, clock);
  SessionE2EStore peer(SessionE2EStore::Limits{}, clock);
  Object remote = request(kSid, "");
  ASSERT_TRUE(peer.offer(remote, kViewer).has_value());
  ASSERT_TRUE(store.accept(remote, kHost, {}).has_value());
  // The viewer id has to match as well as the session id, so the end of one viewer's request
  // cannot remove another viewer's keys.
  store.forgetHost(kSid, kViewer + 1);
  EXPECT_FALSE(store.secret(kSid, true).empty()) << "another viewer's session";
  store.forgetHost(kSid, kViewer);
  EXPECT_TRUE(store.secret(kSid, true).empty());
}

// Independently computed: pins the labels, the binding layout and the derivations that every peer
// must reproduce.
TEST(SessionE2EKnownAnswers, RootProofsAndCode) {
  // The input is the 32 bytes 0x10 to 0x2F, and the password is the 64-character text form. The
  // public keys are plain runs of digits, which works because these functions treat them as text.
  // The host proof and the code are computed from the root, so a change in how the root is derived
  // alters them as well, while the viewer proof does not use the root.
  const Bytes shared = [] {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x10 + i);
    return b;
  }();
  std::string password;
  for (int i = 0; i < 32; ++i) password += "ab";
  const std::string binding = "bind-v1\n7\n111222333\n444555666\ndirect\ntcp\n04" + std::string(128, '1');
  const std::string hostPub = "04" + std::string(128, '2');
  EXPECT_EQ(SessionE2E::viewerProof(password, binding),
            "87f37474caae49c3c650701f884d3da125d30d10f54ef7cd87770443a62d3a2a");
  auto root = SessionE2E::root(shared, password, binding, hostPub);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(asText(*root), "24a57958a65912c46c1817245e71fc10539cc2e44aecab8971ab04e8da767d22");
  EXPECT_EQ(SessionE2E::hostProof(asText(*root), binding, hostPub),
            "2ff8b644bf0c4b50e16a6d5c6f0a3ea761c069b813d0100645ec6c1ce8e44d21");
  EXPECT_EQ(SessionE2E::verificationCode(asText(*root)), "998500");
}

TEST(SessionE2EPrimitives, HexAndHkdfBounds) {
  EXPECT_EQ(SessionE2E::unhex("0a1b", 2), (Bytes{0x0a, 0x1b}));
  EXPECT_EQ(SessionE2E::unhex("0A1b", 2).error(), SessionE2EError::encoding);
  EXPECT_EQ(SessionE2E::unhex("0a1b", 3).error(), SessionE2EError::encoding);
  EXPECT_EQ(SessionE2E::unhex("0a1", 2).error(), SessionE2EError::encoding);
  // HKDF with SHA-256 can produce at most 255 blocks of 32 bytes, which is 8160. Zero and 8161 are
  // the nearest lengths outside the range.
  EXPECT_EQ(SessionE2E::hkdf(Bytes{1}, {}, {}, 0).error(), SessionE2EError::invalidSize);
  EXPECT_EQ(SessionE2E::hkdf(Bytes{1}, {}, {}, 8161).error(), SessionE2EError::invalidSize);
  EXPECT_EQ(SessionE2E::hkdf(Bytes{1}, {}, {}, 8160)->size(), 8160u);
}

TEST(SessionE2EVerificationCode, DigitsFromTheMac) {
  // The first four bytes are read as a big-endian number and reduced modulo 1,000,000, then padded
  // to six digits. So 1,000,000 gives 000000, 99,999 gives 099999 with its leading zero kept, and
  // 4,294,967,295 gives 967295, which needs unsigned arithmetic.
  Digest256 mac{};
  mac[1] = 0x0f, mac[2] = 0x42, mac[3] = 0x40;  // 000f4240 = 1,000,000
  EXPECT_EQ(SessionE2E::verificationDigits(mac), "000000");
  mac = {};
  mac[1] = 0x01, mac[2] = 0x86, mac[3] = 0x9f;  // 99,999
  EXPECT_EQ(SessionE2E::verificationDigits(mac), "099999");
  mac.fill(0xff);  // 4,294,967,295
  EXPECT_EQ(SessionE2E::verificationDigits(mac), "967295");
  // With no root there is no code, so an absent session shows as empty text and not as six digits
  // that look real.
  EXPECT_EQ(SessionE2E::verificationCode(""), "");
}

}  // namespace
}  // namespace velmora
