/*
 * Exercises the key agreement between a browser viewer and the host, and the message cipher built
 * on its result. A simulated browser sends an offer to WebE2E::create, checks the answer's proof
 * and derives the same root, from which a viewer-side cipher can talk to the host's. The cipher
 * tests skip the handshake and start both roles from a fixed root. Ciphers carry state: sealing
 * advances a counter, and a replayed or altered message disables the receiver, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/P256.hpp"
#include "KeloMacCore/Wire/SessionE2E.hpp"
#include "KeloMacCore/Wire/WebE2E.hpp"
#include "KeloMacCore/Wire/WebE2ECipher.hpp"
#include "Wire/E2EPrinters.hpp"

namespace velmora {
namespace {

// Nine digits long; the refusal table below shows an 8-digit host number failing.
constexpr std::uint32_t kHost = 555666777;

// Passwords enter the handshake as 64 hex characters of SHA-256, on the browser's side and in the
// host's list alike.
std::string psk(std::string_view password) { return hexEncode(sha256(asBytes(password))); }

// What a browser viewer does: offer a key and a proof, then check the host's answer.
struct BrowserViewer {
  // Members initialise in declaration order, so the key must stay above pub, which is computed
  // from it.
  P256PrivateKey key = *P256PrivateKey::generate();
  std::string pub = SessionE2E::hex(key.publicKey().x963());
  std::string password;
  bool frames = true;
  std::string requestID = "req_1-A";
  std::string viewerID = "viewer-9";

  // Both proofs cover this text, so the two sides must build it byte for byte alike. With the
  // defaults it reads web-bind-v1, req_1-A, viewer-9, 555666777, the public key and frames, one
  // per line. It is built afresh on each call and uses kHost even when a test gives the host
  // another number.
  std::string binding() const {
    return "web-bind-v1\n" + requestID + "\n" + viewerID + "\n" + std::to_string(kHost) + "\n" + pub + "\n" +
           (frames ? "frames" : "tls");
  }

  // The proof is computed from the members' current values. After changing a member, call this
  // again to get a matching proof; editing the returned object leaves the old proof in place.
  JSONValue::Object fields() const {
    return {{"requestId", requestID},
            {"webViewerId", viewerID},
            {"webE2e", JSONValue::Object{{"version", 1},
                                         {"publicKey", pub},
                                         {"proof", SessionE2E::viewerProof(password, binding())},
                                         {"frames", frames}}}};
  }

  // The root after verifying the host's proof; empty when the proof fails.
  std::string finish(const JSONValue& answer) const {
    const std::string hostPub = *answer.findString("publicKey");
    // The root depends on the password and the binding as well as the key agreement, so a mismatch
    // in any of them shows up when the host's proof is recomputed and compared.
    auto root = SessionE2E::agreeRoot(key, hostPub, password, binding(), hostPub);
    if (!root || SessionE2E::hostProof(asText(*root), binding(), hostPub) != *answer.findString("proof")) return {};
    return std::string(asText(*root));
  }
};

TEST(WebE2E, AnswerAgreesWithTheBrowser) {
  BrowserViewer browser;
  browser.password = psk("pw");
  // The wrong password comes first, so create has to try past a failed match, and password() must
  // report the entry that fitted.
  const std::vector<std::string> passwords{psk("nope"), psk("pw")};
  auto web = WebE2E::create(browser.fields(), kHost, passwords);
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->password(), psk("pw"));
  EXPECT_EQ(web->answer().asObject()->size(), 4u);
  EXPECT_EQ(web->answer().findInteger("version"), 1);
  EXPECT_EQ(web->answer().findBool("frames"), true);
  ASSERT_TRUE(web->cipher());
  EXPECT_EQ(web->description(), "WebE2E(encryptedFrames: true)");

  const std::string root = browser.finish(web->answer());
  ASSERT_EQ(root.size(), 64u);
  // The flag selects the role: false for the viewer, true for the host. Two ciphers with the same
  // role could not read each other's messages.
  auto viewerCipher = WebE2ECipher::create(root, false);
  ASSERT_TRUE(viewerCipher.has_value());
  const Bytes message = toBytes("video access unit");
  auto sealed = web->cipher()->seal(message);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ((*viewerCipher)->open(*sealed), message);
  auto back = (*viewerCipher)->seal(toBytes("input"));
  EXPECT_EQ(web->cipher()->open(*back), toBytes("input"));
}

// Without frames the handshake still completes and the host's proof still verifies, but no cipher
// is created. The host has a password configured, yet answers this viewer and reports an empty one
// as used.
TEST(WebE2E, WithoutPasswordOrFrames) {
  BrowserViewer browser;
  browser.frames = false;
  auto web = WebE2E::create(browser.fields(), kHost, std::vector<std::string>{psk("pw")});
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->password(), "");
  EXPECT_EQ(web->answer().findBool("frames"), false);
  EXPECT_EQ(web->answer().findString("proof")->size(), 64u);
  EXPECT_FALSE(web->cipher());
  EXPECT_EQ(web->description(), "WebE2E(encryptedFrames: false)");
  EXPECT_FALSE(browser.finish(web->answer()).empty());
}

TEST(WebE2E, RefusesBadOffers) {
  // A 64-digit coordinate of value 1. The point (1, 1) is correctly encoded but not on P-256, so
  // it passes the text checks and fails only as a public key.
  const std::string coordinateOne = std::string(63, '0') + "1";
  struct Case {
    const char* name;
    std::function<void(BrowserViewer&, JSONValue::Object&)> change;
    SessionE2EError error;
    std::uint32_t host = kHost;
  };
  // Returns a reference into the fields, so edits made through it change the offer in place.
  const auto offer = [](JSONValue::Object& f) -> JSONValue::Object& { return *f["webE2e"].asObject(); };
  // Some cases change the viewer and rebuild the fields, which keeps the proof consistent so that
  // the intended check is the one that fails. Others edit the finished offer directly. Wrong shape
  // or identifiers give binding, malformed key or proof text gives encoding, and a well-formed
  // proof from an unknown password gives authFailed.
  const std::vector<Case> cases = {
      {"201-character request id", [](auto& b, auto& f) { b.requestID = std::string(201, 'a'); f = b.fields(); },
       SessionE2EError::binding},
      {"request id with a dot", [](auto& b, auto& f) { b.requestID = "a.b"; f = b.fields(); },
       SessionE2EError::binding},
      {"101-character viewer id", [](auto& b, auto& f) { b.viewerID = std::string(101, 'v'); f = b.fields(); },
       SessionE2EError::binding},
      {"request id not a string", [](auto&, auto& f) { f["requestId"] = 5; }, SessionE2EError::binding},
      {"no frames", [&](auto&, auto& f) { offer(f).erase("frames"); }, SessionE2EError::binding},
      {"frames as string", [&](auto&, auto& f) { offer(f)["frames"] = "true"; }, SessionE2EError::binding},
      {"fifth member", [&](auto&, auto& f) { offer(f)["extra"] = 1; }, SessionE2EError::binding},
      {"version 2", [&](auto&, auto& f) { offer(f)["version"] = 2; }, SessionE2EError::binding},
      {"8-digit host", [](auto&, auto&) {}, SessionE2EError::binding, 12345678},
      {"short key", [&](auto&, auto& f) { offer(f)["publicKey"] = std::string(128, 'a'); },
       SessionE2EError::encoding},
      {"upper-case key",
       [&](auto&, auto& f) {
         std::string k = *offer(f)["publicKey"].asString();
         for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         offer(f)["publicKey"] = k;
       },
       SessionE2EError::encoding},
      {"63-character proof", [&](auto&, auto& f) { offer(f)["proof"] = std::string(63, 'a'); },
       SessionE2EError::encoding},
      {"wrong password", [](auto& b, auto& f) { b.password = psk("guess"); f = b.fields(); },
       SessionE2EError::authFailed},
      {"off-curve key", [&](auto& b, auto& f) { b.pub = "04" + coordinateOne + coordinateOne; f = b.fields(); },
       SessionE2EError::publicKey},
  };
  for (const Case& c : cases) {
    // A fresh viewer for each case keeps one change from leaking into the next.
    BrowserViewer browser;
    JSONValue::Object fields = browser.fields();
    c.change(browser, fields);
    auto web = WebE2E::create(fields, c.host, std::vector<std::string>{psk("pw")});
    ASSERT_FALSE(web.has_value()) << c.name;
    EXPECT_EQ(web.error(), c.error) << c.name;
  }
  // Identifiers of exactly 200 and 100 characters pass, the counterparts of the 201 and 101
  // refused above.
  BrowserViewer longest;
  longest.requestID = std::string(200, 'r');
  longest.viewerID = std::string(100, 'v');
  EXPECT_TRUE(WebE2E::create(longest.fields(), kHost, std::vector<std::string>{}).has_value());
}

TEST(WebE2E, Identifier) {
  // The second argument is the greatest length allowed, so six characters pass with 6 and fail
  // with 5.
  EXPECT_TRUE(WebE2E::identifier("aZ09_-", 6));
  EXPECT_FALSE(WebE2E::identifier("aZ09_-", 5));
  EXPECT_FALSE(WebE2E::identifier("", 5));
  EXPECT_FALSE(WebE2E::identifier("a b", 5));
  // One accented letter in UTF-8, two bytes long and within the limit, so it is the non-ASCII
  // bytes that cause the refusal.
  EXPECT_FALSE(WebE2E::identifier("\xc3\xa9", 5));
}

// GoogleTest builds a new fixture for each test, so counters start over and a disabled cipher
// never carries into another test.
class WebE2ECipherTest : public ::testing::Test {
 protected:
  const std::string root = std::string(32, '0') + std::string(32, 'f');
  std::shared_ptr<WebE2ECipher> host = *WebE2ECipher::create(root, true);
  std::shared_ptr<WebE2ECipher> viewer = *WebE2ECipher::create(root, false);

  // With a fresh host, element i carries counter i + 1. Each payload is one byte because sealing
  // an empty message is an error.
  std::vector<Bytes> sealMany(std::size_t count) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(*host->seal(Bytes{static_cast<std::uint8_t>(i)}));
    return out;
  }
};

TEST_F(WebE2ECipherTest, RolesUseOppositeKeys) {
  auto sealed = host->seal(toBytes("hello"));
  ASSERT_TRUE(sealed.has_value());
  // The overhead is 28 bytes: 4 of magic, 8 of big-endian counter and a 16-byte tag. The first
  // message has counter 1.
  EXPECT_EQ(sealed->size(), 5u + 28u);
  EXPECT_EQ(hexEncode(ByteView(*sealed).first(12)), "51574501" "0000000000000001");
  auto secondHost = *WebE2ECipher::create(root, true);
  EXPECT_EQ(secondHost->open(*sealed).error(), SessionE2EError::authenticationFailed);
  EXPECT_EQ(viewer->open(*sealed), toBytes("hello"));
  EXPECT_EQ(WebE2ECipher::create(root.substr(1), true).error(), SessionE2EError::encoding);
  // Still 64 characters, so only the upper-case digit can be the reason for refusal.
  EXPECT_EQ(WebE2ECipher::create("F" + root.substr(1), true).error(), SessionE2EError::encoding);
}

// Independently computed: the web keys derive from the root's 32 bytes.
TEST(WebE2ECipherKnownAnswer, FirstSealedMessage) {
  std::string root;
  for (int i = 0; i < 32; ++i) root += hexEncode(Bytes{static_cast<std::uint8_t>(i)});
  auto host = WebE2ECipher::create(root, true);
  ASSERT_TRUE(host.has_value());
  // Sealing must be deterministic for a given root and counter. The 33 bytes are the 12-byte
  // header, 5 of ciphertext and the 16-byte tag; a change here would break viewers that derive the
  // same keys.
  EXPECT_EQ(hexEncode(*(*host)->seal(toBytes("hello"))),
            "515745010000000000000001fd32afe815fe25f252ea8e50d26a609a60036a2cf7");
}

TEST_F(WebE2ECipherTest, MessageSizes) {
  EXPECT_EQ(host->seal({}).error(), SessionE2EError::sessionFailed);
  const Bytes largest(WebE2ECipher::maxMessage, 0x61);
  auto sealed = host->seal(largest);
  ASSERT_TRUE(sealed.has_value());
  // 8,388,608 bytes of message plus the 28 of overhead.
  EXPECT_EQ(sealed->size(), 8'388'636u);
  EXPECT_EQ(host->seal(Bytes(WebE2ECipher::maxMessage + 1)).error(), SessionE2EError::sessionFailed);
  EXPECT_EQ(viewer->open(*sealed), largest);
  auto small = host->seal(Bytes{1});
  ASSERT_TRUE(small.has_value());  // size errors do not latch
  EXPECT_EQ(viewer->open(*small), Bytes{1});
  // Exactly the overhead, with no room for a payload.
  EXPECT_EQ(viewer->open(Bytes(28)).error(), SessionE2EError::invalidSize);
}

TEST_F(WebE2ECipherTest, OutOfOrderOnceEach) {
  const auto sealed = sealMany(3);
  EXPECT_TRUE(viewer->open(sealed[0]).has_value());
  EXPECT_TRUE(viewer->open(sealed[2]).has_value());
  EXPECT_TRUE(viewer->open(sealed[1]).has_value());
  // Counters 1, 3 and 2 each open once, so late arrival is fine but repetition is not. The replay
  // disables the viewer: the next open reports invalidSize whatever it is given, and sealing fails
  // too.
  EXPECT_EQ(viewer->open(sealed[1]).error(), SessionE2EError::counterReplay);
  EXPECT_EQ(viewer->open(sealed[0]).error(), SessionE2EError::invalidSize);
  EXPECT_EQ(viewer->seal(Bytes{1}).error(), SessionE2EError::sessionFailed);
}

TEST_F(WebE2ECipherTest, ReplayWindow) {
  const auto sealed = sealMany(2001);  // counters 1 ... 2001
  // A second receiver is needed because the first is disabled by its replay error and could not
  // then show that a late message inside the window still opens.
  auto other = *WebE2ECipher::create(root, false);
  // Stops after counter 1999, so that 2000 is skipped and 2001 moves the window ahead of it.
  for (std::size_t i = 0; i < 1999; ++i) {
    ASSERT_TRUE(viewer->open(sealed[i]).has_value()) << i + 1;
    ASSERT_TRUE(other->open(sealed[i]).has_value()) << i + 1;
  }
  ASSERT_TRUE(viewer->open(sealed[2000]).has_value());
  ASSERT_TRUE(other->open(sealed[2000]).has_value());
  EXPECT_EQ(viewer->open(sealed[976]).error(), SessionE2EError::counterReplay);  // 977 <= 2001 - 1024
  EXPECT_EQ(viewer->open(sealed[1999]).error(), SessionE2EError::invalidSize);   // latched
  EXPECT_TRUE(other->open(sealed[1999]).has_value());                            // 2000, once
  EXPECT_EQ(other->open(sealed[1999]).error(), SessionE2EError::counterReplay);
}

TEST_F(WebE2ECipherTest, TamperedMessagesLatch) {
  struct Case {
    const char* name;
    std::size_t offset;
    SessionE2EError error;
  };
  // Offsets follow the 32-byte layout of a 4-byte message: magic at 0, counter at 4, ciphertext at
  // 12, tag at 16. Flipping bit 0x02 turns counter 1 into 3, still an acceptable number, so
  // authentication has to catch it.
  const std::vector<Case> cases = {
      {"magic", 0, SessionE2EError::invalidSize},
      {"counter", 11, SessionE2EError::authenticationFailed},
      {"ciphertext", 12, SessionE2EError::authenticationFailed},
      {"tag", 12 + 4 + 15, SessionE2EError::authenticationFailed},
  };
  for (const Case& c : cases) {
    auto sender = *WebE2ECipher::create(root, true);
    auto receiver = *WebE2ECipher::create(root, false);
    Bytes sealed = *sender->seal(toBytes("data"));
    sealed[c.offset] ^= 0x02;
    EXPECT_EQ(receiver->open(sealed).error(), c.error) << c.name;
    EXPECT_EQ(receiver->seal(Bytes{1}).error(), SessionE2EError::sessionFailed) << c.name;
    // A second XOR restores the original bytes, so this refusal comes from the disabled receiver
    // and not from the message.
    sealed[c.offset] ^= 0x02;
    EXPECT_EQ(receiver->open(sealed).error(), SessionE2EError::invalidSize) << c.name;
  }
  // Counter 0 and counters with the top bit set are refused before any decryption.
  for (std::uint8_t top : {0x00, 0x80}) {
    auto receiver = *WebE2ECipher::create(root, false);
    Bytes sealed = *host->seal(toBytes("data"));
    // Clears the eight counter bytes, then sets the highest one. The altered header would also
    // fail authentication, so getting counterReplay shows that the counter is checked first.
    std::fill(sealed.begin() + 4, sealed.begin() + 12, 0);
    sealed[4] = top;
    EXPECT_EQ(receiver->open(sealed).error(), SessionE2EError::counterReplay);
  }
}

}  // namespace
}  // namespace velmora
