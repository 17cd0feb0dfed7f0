/*
 * Plays the host's side of a PSC connection against PSCViewerHandshake in one process. HostSide
 * answers with the host's own codecs, FakeViewerLink records what the viewer writes and hands it
 * the host's bytes, and the fixture collects the outcome in Reports. A full run goes challenge,
 * response, proof, then encryption hello, reply, confirmation, then the viewer's hello and the
 * host's welcome; either handshake may be left out. The two table tests rebuild host, link and
 * reports before make(), because make() draws the viewer's ticket from the current host and
 * begin() uses the current link.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/PSCViewerHandshake.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "Media/FakeViewerLink.hpp"
#include "Support/ScriptedPSCHost.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Kind = PSCViewerTransportState::Kind;
using testing::FakeViewerLink;

constexpr std::uint32_t kSession = 0x1000'2001;
constexpr std::uint32_t kViewer = 123'456'789;
constexpr std::uint32_t kHost = 987'654'321;
const std::string kRoot = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const Bytes kHello{'h', 'e', 'l', 'l', 'o'};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The host's half, played in process with the host's own codecs.
struct HostSide {
  // Declared before challenge, whose initialiser calls it: members are initialised in declaration
  // order. proof() hands both to consume(), so the two have to come from the same HostSide.
  PSCSocketHostAuth ticket = *PSCSocketHostAuth::create(kSession, kViewer, kHost, 30s);
  Bytes challenge = *ticket.challenge();
  std::optional<PSCE2EHandshake> e2e;
  std::shared_ptr<PSCTCPAead> cipher;
  PSCTCPStreamDecoder decoder;

  std::shared_ptr<PSCViewerAuthentication> viewerTicket() const {
    return *PSCViewerAuthentication::create(*ticket.acknowledgement(), kSession, kViewer, kHost);
  }
  // The proof that answers the viewer's response; empty when the response is wrong.
  Bytes proof(ByteView response) { return ticket.consume(response, challenge).value_or(Bytes()); }
  Bytes e2eHello() {
    // emplace drops any earlier handshake, so a second call starts afresh. e2eConfirmation()
    // dereferences e2e and therefore needs this call first.
    e2e.emplace(*PSCE2EHandshake::create(kRoot, true));
    return *e2e->start();
  }
  // The host's confirmation of the viewer's reply; the host's cipher from then on.
  Bytes e2eConfirmation(ByteView reply) {
    // append() yields a list of actions: bytes to send are joined into one block, and Established
    // leaves the cipher behind. A refused reply becomes an empty list, so the result is empty and
    // cipher stays null, which the caller checks.
    Bytes out;
    for (auto& action : e2e->append(reply).value_or(std::vector<PSCE2EHandshake::Action>{})) {
      if (auto* send = std::get_if<PSCE2EHandshake::Send>(&action)) {
        out.insert(out.end(), send->bytes.begin(), send->bytes.end());
      } else {
        cipher = std::get<PSCE2EHandshake::Established>(action).cipher;
      }
    }
    return out;
  }
  // Plain until cipher is set and sealed from then on, so the cases build their frames the same
  // way with and without encryption. The frames go on the control channel whatever their type.
  Bytes frame(std::uint8_t type, Bytes body, std::uint16_t flags = 0) const {
    Bytes plain = *PSCTCPWire::encode({type, PSCChannel::control, flags, 0, std::move(body)});
    return cipher ? *cipher->seal(plain) : plain;
  }
  Bytes welcome(std::uint16_t flags = 0) const {
    return frame(PSCMessageType::welcome, testing::welcomeBody(kSession, 1280, 720, 0), flags);
  }
  // What the viewer's frame says, opened as the host reads it.
  std::vector<PSCTCPMessage> read(const Bytes& written) {
    // The sealed layer gets a new decoder on each call, so the input has to hold whole sealed
    // frames. The plain decoder is a member and lives on, which lets a later read() continue the
    // stream that began with the hello.
    Bytes plain = written;
    if (cipher) plain = PSCE2EStreamDecoder(cipher).append(written).value_or(Bytes());
    return decoder.append(plain).value_or(std::vector<PSCTCPMessage>{});
  }
};

// What the handshake reported.
struct Reports {
  std::vector<Kind> progress;
  std::vector<std::string> failures;
  std::optional<PSCViewerHandshake::Welcomed> welcomed;
  Bytes after;  // what the link delivered once the handshake was done, as the session reads it
};

class ViewerHandshakeTest : public ::testing::Test {
 public:  // the cases' own steps reach in
  HostSide host;
  std::shared_ptr<FakeViewerLink> link = std::make_shared<FakeViewerLink>();
  // Room for 128 frames and 8 MiB (8 x 1024 x 1024 bytes). The handshake shares it, so a test can
  // fill it beforehand or read its usage afterwards.
  std::shared_ptr<OutboundQueueBudget> wire = OutboundQueueBudget::make(128, 8'388'608);
  Reports reports;
  bool inScope = true;
  std::shared_ptr<PSCViewerHandshake> handshake;

  // An empty root leaves encryption out, and authenticate = false leaves the ticket out. The
  // callbacks capture this and look up link, reports and inScope when they run, so a test can
  // withdraw the scope after make().
  void make(bool authenticate, std::string root) {
    PSCViewerHandshake::Credentials credentials;
    if (authenticate) credentials.authentication = host.viewerTicket();
    if (!root.empty()) credentials.e2eRoot = SecretBytes(root.begin(), root.end());
    credentials.hello = kHello;
    PSCViewerHandshake::Callbacks callbacks;
    callbacks.onProgress = [this](Kind kind) { reports.progress.push_back(kind); };
    callbacks.onFailed = [this](const std::string& reason) { reports.failures.push_back(reason); };
    // The session takes the link over from the welcome on.
    callbacks.onWelcomed = [this](PSCViewerHandshake::Welcomed welcomed) {
      reports.welcomed = std::move(welcomed);
      PSCViewerLink::Reader session;
      session.onBytes = [this](ByteView bytes) {
        reports.after.insert(reports.after.end(), bytes.begin(), bytes.end());
      };
      link->read(std::move(session));
    };
    callbacks.inScope = [this] { return inScope; };
    handshake = PSCViewerHandshake::make(std::move(credentials), std::move(callbacks), wire);
  }

  // Hands the host's bytes over in chunks of `size` (0: whole).
  void deliver(const Bytes& bytes, std::size_t size = 0) {
    // Whole delivery takes the full length as its chunk size. With no bytes the size stays 0, but
    // the loop condition fails at once, so nothing is delivered and the step of 0 is not reached.
    if (size == 0) size = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += size) {
      link->deliver(ByteView(bytes).subspan(at, std::min(size, bytes.size() - at)));
    }
  }

  Bytes lastWritten() const { return link->written().back(); }
};

TEST_F(ViewerHandshakeTest, EachHandshakeTheSessionNeedsThenTheHelloThenTheWelcome) {
  struct Case {
    bool authenticate;
    std::string root;
    std::vector<Kind> progress;
  };
  const Case cases[] = {
      {true, kRoot, {Kind::authenticating, Kind::authenticating, Kind::awaitingWelcome}},
      {true, "", {Kind::authenticating, Kind::awaitingWelcome}},
      {false, kRoot, {Kind::authenticating, Kind::awaitingWelcome}},
      {false, "", {Kind::awaitingWelcome}},
  };
  // However the host's bytes are cut, and whether the first come with the stream (as behind a
  // relay's pairing) or after it.
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}}) {
    for (const bool firstWithTheStream : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "auth " << c.authenticate << ", e2e " << !c.root.empty() << ", chunks of "
                                          << chunk << (firstWithTheStream ? ", first bytes with the stream" : ""));
        host = HostSide();
        link = std::make_shared<FakeViewerLink>();
        reports = Reports();
        make(c.authenticate, c.root);

        // The host speaks first in each handshake; its last word of one rides with the next.
        Bytes first = c.authenticate ? host.challenge : !c.root.empty() ? host.e2eHello() : Bytes();
        // With neither handshake, first is empty and begin() writes the hello by itself. Otherwise
        // the first bytes come whole as begin()'s second argument, or afterwards through the link
        // in chunks.
        handshake->begin(link, firstWithTheStream ? first : Bytes());
        if (!firstWithTheStream) deliver(first, chunk);
        // Counts the viewer's writes exactly: with both handshakes the response is write 1, the
        // reply to the encryption hello write 2 and the viewer's hello write 3; with neither, the
        // hello is write 1. An extra or early write fails the next ASSERT.
        std::size_t writes = 0;
        if (c.authenticate) {
          ASSERT_EQ(link->writeCount(), ++writes);
          const Bytes proof = host.proof(lastWritten());
          ASSERT_FALSE(proof.empty()) << "the host refused the viewer's response";
          // In whole delivery the proof and the encryption hello arrive as one chunk, so the bytes
          // left over from the first handshake must reach the second.
          deliver(join({proof, c.root.empty() ? Bytes() : host.e2eHello()}), chunk);
        }
        if (!c.root.empty()) {
          ASSERT_EQ(link->writeCount(), ++writes);
          const Bytes confirmation = host.e2eConfirmation(lastWritten());
          ASSERT_TRUE(host.cipher) << "the host refused the viewer's reply";
          deliver(confirmation, chunk);
        }
        // The hello, sealed when encrypted, as the control channel's first frame.
        ASSERT_EQ(link->writeCount(), ++writes);
        const auto hello = host.read(lastWritten());
        ASSERT_EQ(hello.size(), 1u);
        EXPECT_EQ(hello[0].type, PSCMessageType::hello);
        EXPECT_EQ(hello[0].sequence, 0u);
        EXPECT_EQ(hello[0].body, kHello);
        EXPECT_EQ(reports.progress, c.progress);

        // The welcome with the start of the stream behind it: a message and half of the next.
        const Bytes welcome = host.welcome();
        const Bytes info = host.frame(PSCMessageType::stream, Bytes(40, 1));
        const Bytes next = host.frame(PSCMessageType::stream, Bytes(40, 2));
        // Five bytes of next arrive here; the rest waits for open() below. Delivered whole, the
        // chunk completes the welcome and info together, so info comes in following and framing
        // keeps the five bytes. In one-byte chunks the welcome completes first, so info and the
        // five bytes land in reports.after, and open() returns both messages.
        deliver(join({welcome, info, Bytes(next.begin(), next.begin() + 5)}), chunk);
        ASSERT_TRUE(reports.welcomed);
        EXPECT_TRUE(reports.failures.empty());
        EXPECT_EQ(reports.welcomed->welcome.sessionID, kSession);
        EXPECT_EQ(reports.welcomed->framing.sealed(), !c.root.empty());
        // Nothing behind the welcome is lost, whether it came in the welcome's chunk or later.
        auto& framing = reports.welcomed->framing;
        auto rest = framing.open(join({reports.after, Bytes(next.begin() + 5, next.end())}));
        ASSERT_TRUE(rest) << rest.error();
        std::vector<PSCTCPMessage> following = reports.welcomed->following;
        following.insert(following.end(), rest->begin(), rest->end());
        ASSERT_EQ(following.size(), 2u);
        EXPECT_EQ(following[0].body, Bytes(40, 1));
        EXPECT_EQ(following[1].body, Bytes(40, 2));
        // The session's frames go on after the hello.
        auto ready = framing.frame(PSCMessageType::ready, PSCChannel::control, Bytes(4, 0));
        ASSERT_TRUE(ready);
        // The hello took sequence 0, so ready carries 1: the framing handed over continues the
        // handshake's count instead of starting again.
        EXPECT_EQ(host.read(*ready).at(0).sequence, 1u);
      }
    }
  }
}

TEST_F(ViewerHandshakeTest, EachFailureEndsTheHandshakeOnceWithItsReason) {
  struct Case {
    const char* what;
    bool authenticate;
    std::string root;
    // Runs after begin() and drives the viewer into the failure. Where it is empty, make() and
    // begin() alone must produce the reason.
    std::function<void(ViewerHandshakeTest&)> act;
    std::string reason;
  };
  const std::error_code broken = make_error_code(std::errc::broken_pipe);
  const Case cases[] = {
      {"a challenge for another session", true, "",
       [](ViewerHandshakeTest& t) {
         Bytes challenge = t.host.challenge;
         challenge[8] ^= 1;
         t.deliver(challenge);
       },
       "tcp_auth_failed"},
      {"no handshake magic", false, kRoot, [](ViewerHandshakeTest& t) { t.deliver(Bytes(40, 0)); }, "tcp_auth_failed"},
      {"a root that is not one", false, "not-hex", [](ViewerHandshakeTest&) {}, "e2e_root_invalid"},
      {"another message before the welcome", false, "",
       [](ViewerHandshakeTest& t) { t.deliver(t.host.frame(PSCMessageType::disconnect, {})); },
       "protocol: invalidWelcome"},
      {"a welcome with flags", false, "", [](ViewerHandshakeTest& t) { t.deliver(t.host.welcome(1)); },
       "protocol: invalidMessage"},
      {"a frame that does not open", false, kRoot,
       [](ViewerHandshakeTest& t) {
         // The encryption handshake has to finish first, because host.welcome() seals its frame
         // once the cipher exists. The flipped bit then breaks the seal, not a plain message.
         t.deliver(t.host.e2eHello());
         t.deliver(t.host.e2eConfirmation(t.lastWritten()));
         Bytes welcome = t.host.welcome();
         welcome.back() ^= 1;
         t.deliver(welcome);
       },
       "protocol: authenticationFailed"},
      {"the stream's end", true, "", [](ViewerHandshakeTest& t) { t.link->end("peer_closed"); }, "peer_closed"},
      {"the owner withdrawing", true, "",
       [](ViewerHandshakeTest& t) {
         // Withdrawn before a valid challenge arrives, so the scope check must win over bytes that
         // would otherwise be answered.
         t.inScope = false;
         t.deliver(t.host.challenge);
       },
       "relay_scope_revoked"},
      {"a response that cannot be written", true, "",
       [broken](ViewerHandshakeTest& t) {
         t.deliver(t.host.challenge);
         // Write 0 is the response to the challenge. Its failure has a reason of its own, while a
         // failed hello, also write 0 in the next case, is reported with the error's text.
         t.link->complete(0, broken);
       },
       "relay_prelude_send"},
      {"a hello that cannot be written", false, "", [broken](ViewerHandshakeTest& t) { t.link->complete(0, broken); },
       "send: " + broken.message()},
      {"no room for the hello's frame", false, "", [](ViewerHandshakeTest&) {}, "send_queue_limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host = HostSide();
    link = std::make_shared<FakeViewerLink>();
    reports = Reports();
    inScope = true;
    wire = OutboundQueueBudget::make(128, 8'388'608);
    std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> full;
    // 128 tickets of one byte use up the frame count while the byte limit is hardly touched. They
    // are kept in full so that the slots stay taken while begin() tries to queue the hello.
    if (c.reason == "send_queue_limit") {
      for (int i = 0; i < 128; ++i) full.push_back(wire->reserve(1, {}, {}));
    }
    make(c.authenticate, c.root);
    handshake->begin(link, {});
    c.act(*this);
    EXPECT_EQ(reports.failures, std::vector<std::string>{c.reason});
    EXPECT_FALSE(reports.welcomed);
    // Nothing more once failed: not the stream's end, nor what the host says next.
    link->end("peer_closed");
    deliver(host.welcome());
    link->completeAll(broken);
    EXPECT_EQ(reports.failures.size(), 1u);
  }
}

TEST_F(ViewerHandshakeTest, ACancelledHandshakeIgnoresWhatWasUnderWay) {
  make(true, kRoot);
  handshake->begin(link, host.challenge);
  ASSERT_EQ(link->writeCount(), 1u);  // the response, its completion held
  const Bytes proof = host.proof(lastWritten());
  handshake->cancel();

  // The response's write ends badly, the host proves itself: nothing is reported or written.
  link->complete(0, make_error_code(std::errc::broken_pipe));
  // Without the cancel, the viewer would answer this encryption hello with a second write.
  deliver(join({proof, host.e2eHello()}));
  link->end("peer_closed");
  EXPECT_EQ(link->writeCount(), 1u);
  EXPECT_TRUE(reports.failures.empty());
  EXPECT_EQ(reports.progress, std::vector<Kind>{Kind::authenticating});
  EXPECT_FALSE(link->closed());  // the link belongs to the transport
}

TEST_F(ViewerHandshakeTest, TheHellosFrameSlotReturnsWhenItsWriteEndsEvenAfterACancel) {
  // Both passes share one wire, so a slot kept by the first would raise the second's count from 1
  // to 2.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "welcomed");
    link = std::make_shared<FakeViewerLink>();
    reports = Reports();
    make(false, "");
    handshake->begin(link, {});
    ASSERT_EQ(link->writeCount(), 1u);
    EXPECT_EQ(wire->usage().count, 1);
    EXPECT_EQ(wire->usage().bytes, static_cast<std::int64_t>(kHello.size() + PSCTCPWire::headerSize));
    if (cancel) {
      handshake->cancel();
    } else {
      deliver(host.welcome());
      ASSERT_TRUE(reports.welcomed);
    }
    link->complete(0);
    EXPECT_EQ(wire->usage(), OutboundQueueBudget::Usage{});
    EXPECT_TRUE(reports.failures.empty());
  }
}

}  // namespace
}  // namespace velmora
