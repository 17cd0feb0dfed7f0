/*
 * Exercises what a streaming viewer transport sends: clipboard, files, file clipboard queries,
 * display choices and input, and also a start on an already open stream. Most tests grant a
 * permission mask, send, and compare both the completion's error code and the message the host
 * receives. Blocking the transport's queue or the clipboard encoder lets a test place a stop, a
 * lost right or a second send at an exact point. Sends draw on shared budgets, so a finished or
 * refused send has to give its share back.
 */
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "Media/ViewerTransportFixture.hpp"
#include "Support/NetTestSupport.hpp"

namespace velmora::viewer_transport_test {
namespace {

using Content = PSCClipboardWire::Content;

const std::error_code kSent{};
const std::error_code kNotStreaming = make_error_code(PSCViewerTransportError::notStreaming);
const std::error_code kQueueLimit = make_error_code(PSCViewerTransportError::queueLimit);

class ViewerSendTest : public ViewerTransportTest {
 protected:
  // Streams without authentication or encryption and grants `mask`.
  void streamWith(std::uint32_t mask) {
    ASSERT_NO_FATAL_FAILURE(stream(script(false, "")));
    permit(1, mask);
    ASSERT_TRUE(eventually([&] { return !recorder->permissionsSoFar().empty(); }));
  }

  // The next message the host receives after the `count` it already has.
  std::optional<PSCTCPMessage> nextAt(std::size_t index) {
    // The index counts from zero, so index 4 waits for five messages. After streamWith the first
    // successful send lands there; a refused send that had been written would take its place and
    // show up as a wrong type or body.
    if (!host->waitForMessages(index + 1)) return std::nullopt;
    return host->received()[index];
  }

  // Clipboard encodings wait at the gate; each produces the bytes given.
  std::shared_ptr<test::Gate> holdEncoder(Bytes encoded) {
    // The encoder shares ownership of the gate, so the gate stays valid while the transport holds
    // the encoder. The test has to open it, or the encoding never returns.
    auto gate = std::make_shared<test::Gate>();
    transport->setClipboardEncoder([gate, encoded](const Content&) -> std::expected<Bytes, PSCDataError> {
      gate->wait();
      return encoded;
    });
    return gate;
  }

  // Starts a send whose completion the test collects later.
  static std::future<std::error_code> later(const std::function<void(PSCViewerTransport::SendCompletion)>& call) {
    // std::promise can only be moved, so sharing it keeps the completion copyable. A completion
    // that ran twice would throw at set_value.
    auto promise = std::make_shared<std::promise<std::error_code>>();
    call([promise](std::error_code error) { promise->set_value(error); });
    return promise->get_future();
  }
};

TEST_F(ViewerSendTest, OneClipboardEncodingAtATimeWithinTheClipboardBudget) {
  ASSERT_NO_FATAL_FAILURE(streamWith(PSCViewerWire::clipboardPermission));
  const Bytes encoded{0xC1, 0x1B};
  auto gate = holdEncoder(encoded);
  // These 5 MiB plus the 4 MiB below make 9 MiB, more than the budget holds. The second image gets
  // limit although the encoder is busy too, so the budget is checked before the encoder.
  auto first = later([&](auto done) { transport->sendClipboard(Content::png(Bytes(5'242'880, 1)), done); });
  ASSERT_TRUE(gate->waitUntilBlocked());

  // The second image does not fit beside the first one's share of the budget.
  EXPECT_EQ(waitFor([&](auto done) { transport->sendClipboard(Content::png(Bytes(4'194'304, 1)), done); }),
            pscErrorCode(PSCDataError::limit));
  // A small one fits the budget but finds the encoder busy.
  EXPECT_EQ(waitFor([&](auto done) { transport->sendClipboard(Content::text("x"), done); }),
            pscErrorCode(PSCDataError::busy));

  gate->open();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(testing::within(first), kSent);
  const auto sent = nextAt(4);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, PSCMessageType::clipboard);
  EXPECT_EQ(sent->body, encoded);
  EXPECT_EQ(transport->budgets().clipboard->usage().bytes, 0);
}

TEST_F(ViewerSendTest, FileMessagesNeedTheFilesRightAndAParsableMessage) {
  const Bytes ack = PSCFileWire::ack(3, 0, 0);
  // The transport has not started yet, so these two lengths are refused ahead of any check of
  // session or rights.
  EXPECT_EQ(waitFor([&](auto done) { transport->sendFile(Bytes(7, 0), done); }), pscErrorCode(PSCDataError::malformed));
  EXPECT_EQ(waitFor([&](auto done) { transport->sendFile(Bytes(557'069, 0), done); }),
            pscErrorCode(PSCDataError::malformed));

  ASSERT_NO_FATAL_FAILURE(streamWith(PSCViewerWire::clipboardPermission));
  EXPECT_EQ(waitFor([&](auto done) { transport->sendFile(ack, done); }), pscErrorCode(PSCDataError::denied));
  permit(2, PSCViewerWire::filesPermission);
  ASSERT_TRUE(eventually([&] { return recorder->permissionsSoFar().size() == 2; }));

  const Bytes garbage(8, 0);
  // The expected code is taken from the parser itself: the transport must pass the parser's error
  // on unchanged.
  EXPECT_EQ(waitFor([&](auto done) { transport->sendFile(garbage, done); }),
            pscErrorCode(PSCFileWire::parse(garbage).error()));
  EXPECT_EQ(waitFor([&](auto done) { transport->sendFile(ack, done); }), kSent);
  const auto sent = nextAt(4);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, PSCMessageType::file);
  EXPECT_EQ(sent->body, ack);
}

TEST_F(ViewerSendTest, FileClipboardQueriesNeedBothRightsTheSessionAndALiveLease) {
  ASSERT_NO_FATAL_FAILURE(streamWith(PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission));
  const std::uint32_t session = script().sessionID;
  // Atomic and shared because the lease callback may run on the transport's queue while the test
  // changes the value.
  auto leaseValid = std::make_shared<std::atomic<bool>>(true);
  const auto query = [&](std::uint64_t id, std::uint32_t sessionID) {
    return waitFor([&](auto done) {
      // The return value says only that the query was queued; a denial arrives through the
      // completion.
      EXPECT_TRUE(transport->sendFileClipboardQuery({id, sessionID, [leaseValid] { return leaseValid->load(); }},
                                                    done));
    });
  };
  const auto denied = pscErrorCode(PSCDataError::denied);
  EXPECT_EQ(query(1, session + 1), denied);
  leaseValid->store(false);
  EXPECT_EQ(query(2, session), denied);
  leaseValid->store(true);
  EXPECT_EQ(query(3, session), kSent);
  const auto sent = nextAt(4);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, PSCMessageType::fileClipboardQuery);
  EXPECT_EQ(sent->body, *PSCClipboardFileWire::query(3));

  // Without the files right nothing is sent.
  permit(2, PSCViewerWire::clipboardPermission);
  // The new mask replaces the old one, so leaving out the files bit withdraws that right. The wait
  // makes sure the change has arrived before the next query.
  ASSERT_TRUE(eventually([&] { return recorder->permissionsSoFar().size() == 2; }));
  EXPECT_EQ(query(4, session), denied);

  // The budget holds four queries; a fifth is refused at once and its completion never runs.
  testing::QueueBlocker blocker(transport->queue());
  // The blocked queue keeps these four pending, so their budget slots stay taken. Equal ids are
  // accepted, and so is an empty completion.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(transport->sendFileClipboardQuery({10, session, {}}, {}));
  EXPECT_FALSE(transport->sendFileClipboardQuery({11, session, {}}, [](std::error_code) { ADD_FAILURE(); }));
}

// Stream information as the host writes it: sizes, codec, display, display count, dpi, encoder.
Bytes streamInformation(std::uint8_t display, std::uint8_t count) {
  ByteWriter writer;
  // Four 32-bit sizes fill bytes 0 to 15, then come codec at 16, display at 17, count at 18 and
  // dpi at 19 and 20.
  writer.u32(1280).u32(720).u32(2560).u32(1440).u8(0).u8(display).u8(count).u16(144);
  Bytes body = writer.take();
  // Resizing comes before the copy, which writes into existing bytes. It also zeroes bytes 21 and
  // 22 and whatever follows the 7-letter name at 23 to 29.
  body.resize(PSCViewerWire::streamInfoSize, 0);
  const std::string_view name = "libx264";
  std::copy(name.begin(), name.end(), body.begin() + 23);
  return body;
}

TEST_F(ViewerSendTest, DisplaySelectionWaitsForStreamInformation) {
  // An empty mask is enough: choosing a display needs no right, only stream information.
  ASSERT_NO_FATAL_FAILURE(streamWith(0));
  EXPECT_EQ(waitFor([&](auto done) { transport->selectDisplay(0, done); }), kNotStreaming);
  ASSERT_TRUE(host->send(PSCMessageType::stream, PSCChannel::control, streamInformation(0, 2)));
  const auto invalidOptions = pscErrorCode(PSCViewerWireError::invalidOptions);
  // The information arrives asynchronously, and until then the answer is notStreaming. Repeating
  // the call is harmless because an out-of-range index writes nothing. With 2 displays, 0 and 1
  // are valid.
  ASSERT_TRUE(eventually([&] {
    return waitFor([&](auto done) { transport->selectDisplay(2, done); }) == invalidOptions;  // index == count
  }));
  EXPECT_EQ(waitFor([&](auto done) { transport->selectDisplay(-1, done); }), invalidOptions);
  EXPECT_EQ(waitFor([&](auto done) { transport->selectDisplay(1, done); }), kSent);
  const auto sent = nextAt(4);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, PSCMessageType::stream);
  EXPECT_EQ(sent->channel, PSCChannel::control);
  ASSERT_EQ(sent->body.size(), PSCViewerWire::streamSize);
  EXPECT_EQ(sent->body[8], 1);  // the index
  EXPECT_EQ(sent->body[9], 1);  // select
}

TEST_F(ViewerSendTest, RouteDPAdoptsThePunchedStreamOnce) {
  const auto s = script();
  host = std::make_unique<ScriptedPSCHost>(s);
  // The punch race's winner, stood in for by a plain loopback connection that is already open.
  DispatchQueue raceQueue("velmora.test.punch-race");
  NetworkParameters parameters;
  parameters.noDelay = true;
  auto stream = std::make_shared<AppleTCPStream>(NetworkConnection::make("127.0.0.1", host->port(), parameters));
  stream->start(raceQueue);
  ASSERT_TRUE(eventually([&] { return stream->state() == NetworkConnectionState::ready; }));
  NominatedPunchConnection nominated(s.sessionID, s.viewer, s.host, TCPPunchRole::viewer, stream);

  // Another session's attempt cannot take it.
  auto refused = transport->start(nominated, s.viewer, s.host, s.sessionID + 1, options, 1280, 720, nullptr,
                                  std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<TCPPunchError>(refused.error()));

  ASSERT_TRUE(transport->start(nominated, s.viewer, s.host, s.sessionID, options, 1280, 720, ticketFor(*host, s),
                               rootFor(s.root)));
  ASSERT_TRUE(recorder->reached(Kind::streaming)) << recorder->failure();
  ASSERT_TRUE(host->waitForMessages(3));
  EXPECT_EQ(host->received()[0].type, PSCMessageType::hello);
  EXPECT_EQ(host->received()[0].sequence, 0u);
  // One connection in total shows that the transport used the given stream and did not dial again.
  EXPECT_EQ(host->connections(), 1u);

  auto again = transport->start(nominated, s.viewer, s.host, s.sessionID, options, 1280, 720, nullptr, std::nullopt);
  // The identities match this time; it is the earlier adoption that makes the nomination unusable.
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<TCPPunchError>(again.error()));
}

TEST_F(ViewerSendTest, SendsQueuedBeforeAStopFindTheirScopeRenewed) {
  ASSERT_NO_FATAL_FAILURE(streamWith(PSCViewerWire::inputPermission | PSCViewerWire::clipboardPermission));
  const Bytes key = *PSCViewerWire::key(4, true, 0);
  std::future<std::error_code> input, clipboard, action;
  {
    // stop() and the three sends line up behind the blocker, with the stop ahead of them. The
    // futures must be read after this scope, as nothing queued can complete inside it.
    testing::QueueBlocker blocker(transport->queue());
    transport->stop();
    input = later([&](auto done) { transport->sendInput(key, done); });
    clipboard = later([&](auto done) { transport->sendClipboard(Content::text("x"), done); });
    action = later([&](auto done) { transport->requestHostAction(6, 1, done); });
  }
  EXPECT_EQ(testing::within(input), kNotStreaming);
  EXPECT_EQ(testing::within(clipboard), pscErrorCode(PSCDataError::stale));
  EXPECT_EQ(testing::within(action), pscErrorCode(PSCDataError::stale));
  // Sends that end in an error must release their reservations too, or each stop would leave less
  // room for later sends.
  for (const auto& budget : {transport->budgets().input, transport->budgets().clipboard, transport->budgets().control}) {
    EXPECT_EQ(budget->usage().count, 0);
  }
  EXPECT_TRUE(recorder->reached(Kind::stopped));
}

TEST_F(ViewerSendTest, AClipboardRightWithdrawnDuringEncodingMakesTheSendStale) {
  ASSERT_NO_FATAL_FAILURE(streamWith(PSCViewerWire::clipboardPermission));
  auto gate = holdEncoder(Bytes{1});
  auto pending = later([&](auto done) { transport->sendClipboard(Content::text("x"), done); });
  ASSERT_TRUE(gate->waitUntilBlocked());
  permit(2, 0);
  // The withdrawal is recorded while the encoder is still held, so encoding must not hold up
  // incoming messages. Opening the gate only after this makes sure the right is gone when the
  // encoded bytes come back.
  ASSERT_TRUE(eventually([&] { return recorder->permissionsSoFar().size() == 2; }));
  gate->open();
  EXPECT_EQ(testing::within(pending), pscErrorCode(PSCDataError::stale));
  EXPECT_TRUE(pingAnswered(5));  // nothing written before the answer
  EXPECT_EQ(recorder->lastKind(), Kind::streaming);
}

TEST_F(ViewerSendTest, AWireByteOverflowFailsOnlyThatSendButACountOverflowEndsTheAttempt) {
  ASSERT_NO_FATAL_FAILURE(streamWith(PSCViewerWire::inputPermission | PSCViewerWire::clipboardPermission));
  const auto& wire = transport->budgets().wire;
  const Bytes key = *PSCViewerWire::key(4, true, 0);

  // Leave 100 bytes of the wire budget: a 200-byte clipboard text does not fit, a key does.
  auto bytesHeld = wire->reserve(8'388'608 - 100, kNotStreaming, {});
  ASSERT_TRUE(bytesHeld);
  EXPECT_EQ(waitFor([&](auto done) { transport->sendClipboard(Content::text(std::string(200, 'a')), done); }),
            kQueueLimit);
  EXPECT_EQ(waitFor([&](auto done) { transport->sendInput(key, done); }), kSent);
  const auto sent = nextAt(4);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->type, PSCMessageType::input);
  EXPECT_EQ(recorder->lastKind(), Kind::streaming);
  // Gives the bytes back so that the next refusal can come only from the frame count: 128 tickets
  // of 1 byte use hardly any of the 8'388'608 bytes.
  bytesHeld->complete({});

  // Every frame slot taken: the same kind of refusal now ends the attempt.
  std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> framesHeld;
  for (int i = 0; i < 128; ++i) framesHeld.push_back(wire->reserve(1, kNotStreaming, {}));
  // The 128th ticket must still be granted, which also needs the slot of the key sent earlier to
  // be free again. The next frame is then the first without a slot.
  ASSERT_TRUE(framesHeld.back());
  EXPECT_EQ(waitFor([&](auto done) { transport->sendInput(key, done); }), kQueueLimit);
  EXPECT_EQ(recorder->failure(), "send_queue_limit");
  for (auto& ticket : framesHeld) ticket->complete({});
}

}  // namespace
}  // namespace velmora::viewer_transport_test
