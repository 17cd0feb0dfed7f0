/*
 * Drives a viewer session on a fake link, with the host's frames written by hand. The fixture
 * builds a session whose callbacks fill a shared record; begin hands it a link and a welcome,
 * deliver plays the host, and completeWrites finishes the writes the link holds. The session works
 * on one dispatch queue, so the cases run their steps there and drain or block it to fix the order
 * of a send, its admission and its completion. They cover the handover from the welcome, the send
 * budgets, results that come after an attempt has ended, and the filtering by permission.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/PSCViewerFramedSession.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "Media/FakeViewerLink.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Content = PSCClipboardWire::Content;
using testing::FakeViewerLink;

constexpr std::uint32_t kSession = 0x1000'2001;
const std::error_code kSent{};
const std::error_code kNotStreaming = make_error_code(PSCViewerTransportError::notStreaming);
const std::error_code kQueueLimit = make_error_code(PSCViewerTransportError::queueLimit);
const std::error_code kStale = pscErrorCode(PSCDataError::stale);
constexpr std::uint32_t kInput = PSCViewerWire::inputPermission;
constexpr std::uint32_t kClipboard = PSCViewerWire::clipboardPermission;
constexpr std::uint32_t kFiles = PSCViewerWire::filesPermission;

// Flags and sequence are 0 in each frame, even in successive ones on one channel, so what a case
// sends differs only in type, channel and body.
Bytes hostFrame(std::uint8_t type, Bytes body, std::uint8_t channel = PSCChannel::control) {
  return *PSCTCPWire::encode({type, channel, 0, 0, std::move(body)});
}

// The body is four 32-bit words. Each grant to one session takes a higher revision, and
// withdrawing a right is a grant without its bit: mask 0 at revision 2 takes back what revision 1
// gave.
Bytes permissions(std::uint32_t mask, std::uint32_t revision) {
  return hostFrame(PSCMessageType::permissions, ByteWriter().u32(1).u32(kSession).u32(mask).u32(revision).take());
}

// What the session reported; read from the test thread.
struct Reports {
  // The callbacks append on the session's side while the test thread reads, so both take this
  // lock.
  mutable std::mutex mutex;
  std::vector<std::string> failures;
  std::size_t streaming = 0;
  std::vector<std::string> heard;  // "message:<type>" or "fileClipboard:<type>"
  std::vector<std::uint32_t> permissions;

  // Returns a copy made under the lock, so the test can compare it while further reports come in.
  template <typename T>
  T read(T Reports::*member) const {
    std::lock_guard lock(mutex);
    return this->*member;
  }
};

// A welcomed session on a fake link, on a manual clock; the host's side is written by hand.
class FramedSessionTest : public ::testing::Test {
 public:  // the cases' own steps reach in
  DispatchQueue queue{"velmora.test.framed-session"};
  // Declared before the session, so that the fixture lets go of the session before the clock whose
  // address it was given goes away.
  ManualClock clock;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<std::atomic<bool>> inScope = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FakeViewerLink> link = std::make_shared<FakeViewerLink>();
  std::shared_ptr<PSCViewerFramedSession> session;
  PSCViewerOptions options = *PSCViewerOptions::make(0, 30, 1, 0, 8);

  void SetUp() override { make(true); }

  // With false the file-clipboard callback stays empty, which stands for a viewer that has no
  // owner for those messages; they then go to onMessage.
  void make(bool fileClipboardCallback) {
    PSCViewerFramedSession::Callbacks callbacks;
    // The callbacks hold the record of this moment. A case that puts in a new Reports and calls
    // make again leaves the earlier session writing to the earlier record, so its late reports
    // cannot disturb the next row.
    callbacks.onStreaming = [r = reports](const PSCTCPWire::Welcome&) {
      std::lock_guard lock(r->mutex);
      ++r->streaming;
    };
    callbacks.onFailed = [r = reports](const std::string& reason) {
      std::lock_guard lock(r->mutex);
      r->failures.push_back(reason);
    };
    callbacks.onMessage = [r = reports](const PSCTCPMessage& message) {
      std::lock_guard lock(r->mutex);
      r->heard.push_back("message:" + std::to_string(message.type));
    };
    if (fileClipboardCallback) {
      callbacks.onFileClipboardMessage = [r = reports](const PSCTCPMessage& message) {
        std::lock_guard lock(r->mutex);
        r->heard.push_back("fileClipboard:" + std::to_string(message.type));
      };
    }
    callbacks.onPermission = [r = reports](std::uint32_t mask) {
      std::lock_guard lock(r->mutex);
      r->permissions.push_back(mask);
    };
    callbacks.inScope = [scope = inScope] { return scope->load(); };
    PSCViewerTransportTiming timing;
    timing.clock = &clock;
    session = PSCViewerFramedSession::make(queue, std::move(callbacks), timing);
  }

  // The assertion leaves only this helper, so a caller that cannot go on without the step wraps it
  // in ASSERT_NO_FATAL_FAILURE. Callers pass lambdas that capture locals by reference, so the work
  // must have run by the time this returns.
  void onQueue(const std::function<void()>& work) { ASSERT_TRUE(testing::onQueue(queue, work)); }

  void begin(std::vector<PSCTCPMessage> following = {}) {
    PSCTCPWire::Welcome welcome;
    welcome.sessionID = kSession;
    welcome.width = 1280;
    welcome.height = 720;
    onQueue([&] { session->begin(link, welcome, PSCViewerFraming(), std::move(following), options); });
  }

  // Begins, takes the ready and keyframe request as written and grants `mask`.
  void streamWith(std::uint32_t mask) {
    ASSERT_NO_FATAL_FAILURE(begin());
    completeWrites();
    deliver(permissions(mask, 1));
  }

  void deliver(const Bytes& bytes) {
    onQueue([&] { link->deliver(bytes); });
  }
  // Completes on the queue, as a real link would. The link gives out each completion once, so a
  // repeated call finishes only the writes added since the last one.
  void completeWrites(std::error_code error = {}) {
    onQueue([&] { link->completeAll(error); });
  }

  // Everything the session wrote, as the host reads it.
  std::vector<PSCTCPMessage> sent() const {
    // The frames are joined and decoded from the start each time, so the result includes those a
    // test has already looked at. Bytes that do not decode give an empty list, which the size
    // checks then catch.
    Bytes all;
    for (const auto& bytes : link->written()) all.insert(all.end(), bytes.begin(), bytes.end());
    return PSCTCPStreamDecoder().append(all).value_or(std::vector<PSCTCPMessage>{});
  }

  // Turns a completion into a future. The promise is shared because std::function needs a copyable
  // target; a second call of the completion would throw from set_value, and one dropped uncalled
  // leaves a broken promise, so neither passes for a normal result.
  static std::future<std::error_code> later(const std::function<void(PSCViewerFramedSession::SendCompletion)>& call) {
    auto promise = std::make_shared<std::promise<std::error_code>>();
    call([promise](std::error_code error) { promise->set_value(error); });
    return promise->get_future();
  }
};

TEST_F(FramedSessionTest, AnswersTheWelcomeThenReadsWhatCameBehindIt) {
  // A permission grant and the first half of a fragmented message came in the welcome's chunk.
  const PSCTCPMessage grant = PSCTCPStreamDecoder().append(permissions(kInput, 1))->at(0);
  const auto result = PSCMessageType::hostActionResult;
  // Both fragments carry sequence 9, which ties the tail below to this head. The head alone must
  // produce no message.
  PSCTCPMessage head{result, PSCChannel::control, PSCTCPWire::fragment | PSCTCPWire::first, 9, Bytes(3, 1)};
  ASSERT_NO_FATAL_FAILURE(begin({grant, head}));
  const auto written = sent();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].type, PSCMessageType::ready);
  EXPECT_EQ(written[1].type, PSCMessageType::keyframeRequest);
  // The ready took 0 on the control channel, so the request behind it is 1.
  EXPECT_EQ(written[1].sequence, 1u);
  EXPECT_EQ(reports->read(&Reports::streaming), 1u);
  EXPECT_EQ(reports->read(&Reports::permissions), std::vector<std::uint32_t>{kInput});

  // The tail arrives on the link: the fragment begun before the handover is completed.
  deliver(*PSCTCPWire::encode({result, PSCChannel::control, PSCTCPWire::fragment | PSCTCPWire::last, 9, Bytes(2, 2)}));
  EXPECT_EQ(reports->read(&Reports::heard), std::vector<std::string>{"message:" + std::to_string(result)});
  EXPECT_TRUE(reports->read(&Reports::failures).empty());
}

TEST_F(FramedSessionTest, EachSendClassIsRefusedAtOnceBeyondItsBudget) {
  struct Case {
    const char* what;
    // A pointer to the member, so that each row names its budget without holding one from a
    // particular session.
    std::shared_ptr<OutboundQueueBudget> PSCViewerSendBudgets::*budget;
    int fits;  // sends the budget admits
    std::function<void(PSCViewerFramedSession&, PSCViewerFramedSession::SendCompletion)> send;
    std::error_code refusal;
  };
  const Bytes key = *PSCViewerWire::key(4, true, 0);
  // Three messages of the greatest size fill the file budget, so the fourth is refused for its
  // bytes after only three sends.
  const Bytes largeFile(PSCViewerTransportLimits::maxFileMessage, 0);
  const Case cases[] = {
      {"input, by count", &PSCViewerSendBudgets::input, 128,
       [key](PSCViewerFramedSession& s, auto done) { s.sendInput(key, done); }, kQueueLimit},
      {"host actions, by count", &PSCViewerSendBudgets::control, 64,
       [](PSCViewerFramedSession& s, auto done) { s.requestHostAction(6, 1, done); }, kQueueLimit},
      {"files, by bytes", &PSCViewerSendBudgets::file, 3,
       [largeFile](PSCViewerFramedSession& s, auto done) { s.sendFile(largeFile, done); },
       pscErrorCode(PSCDataError::limit)},
      {"clipboard, by count", &PSCViewerSendBudgets::clipboard, 8,
       [](PSCViewerFramedSession& s, auto done) { s.sendClipboard(Content::text("x"), done); },
       pscErrorCode(PSCDataError::limit)},
  };
  // The session has not begun here. Sends are still admitted against their budgets, but once they
  // reach the queue they can only end with an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& budget = session->budgets().*c.budget;
    std::vector<std::future<std::error_code>> queued;
    {
      // While the queue is blocked no admitted send can run and give its share back, so the budget
      // fills exactly: 128 inputs are in and the 129th is refused.
      testing::QueueBlocker blocker(queue);
      for (int i = 0; i < c.fits; ++i) queued.push_back(later([&](auto done) { c.send(*session, done); }));
      EXPECT_EQ(budget->usage().count, c.fits);
      auto refused = later([&](auto done) { c.send(*session, done); });
      // The queue is still blocked, so a refusal that went through it could not be ready yet.
      ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);  // on the caller's thread
      EXPECT_EQ(refused.get(), c.refusal);
    }
    // Not streaming: each queued one ends without being sent, and its share returns.
    for (auto& send : queued) ASSERT_TRUE(testing::within(send).has_value());
    // Nothing waits between the last completion and this check, so a send must give its share back
    // before it calls its completion.
    EXPECT_EQ(budget->usage(), OutboundQueueBudget::Usage{});
  }

  // Keyframe requests: one at a time, the second dropped without a word.
  {
    // Holds the first request in the budget; if the queue ran, it could be finished before the
    // second was made.
    testing::QueueBlocker blocker(queue);
    session->requestKeyframe();
    session->requestKeyframe();
    EXPECT_EQ(session->budgets().keyframe->usage().count, 1);
  }
  // File-clipboard queries: four, the fifth refused at once and never completed.
  {
    testing::QueueBlocker blocker(queue);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(session->sendFileClipboardQuery({1, kSession, {}}, {}));
    EXPECT_FALSE(session->sendFileClipboardQuery({2, kSession, {}}, [](std::error_code) { ADD_FAILURE(); }));
  }
  EXPECT_TRUE(link->written().empty());
}

TEST_F(FramedSessionTest, FramesTheLinkHasNotWrittenAreBoundedAndTheBoundEndsTheAttempt) {
  // Not streamWith, which would complete the first two writes and free their shares of the wire
  // budget.
  ASSERT_NO_FATAL_FAILURE(begin());
  deliver(permissions(kInput, 1));
  const Bytes key = *PSCViewerWire::key(4, true, 0);
  // The ready and the keyframe request are two of the 128; nothing is written from here on.
  std::vector<std::future<std::error_code>> held;
  for (int i = 0; i < 126; ++i) held.push_back(later([&](auto done) { session->sendInput(key, done); }));
  // Input is admitted on the caller's thread but framed and written on the queue, so the wire
  // budget shows all 126 only after a drain.
  ASSERT_TRUE(testing::drained(queue));
  EXPECT_TRUE(reports->read(&Reports::failures).empty());
  EXPECT_EQ(session->budgets().wire->usage().count, 128);
  // This is the 127th input, still within the 128 the input budget admits, so the refusal can come
  // only from the wire budget, where it would be the 129th frame. Both give the same error code,
  // so the numbers must keep them apart.
  auto oneTooMany = later([&](auto done) { session->sendInput(key, done); });
  EXPECT_EQ(testing::within(oneTooMany), kQueueLimit);
  ASSERT_TRUE(testing::drained(queue));  // the refusal completes before the attempt ends
  EXPECT_EQ(reports->read(&Reports::failures), std::vector<std::string>{"send_queue_limit"});
  // The writes of the ended attempt come back stale; every share returns.
  completeWrites();
  // The link reports success for these writes, yet the senders hear that the session is not
  // streaming, because the attempt that made them has ended.
  for (auto& send : held) EXPECT_EQ(testing::within(send), kNotStreaming);
  EXPECT_EQ(session->budgets().wire->usage(), OutboundQueueBudget::Usage{});
  EXPECT_EQ(session->budgets().input->usage(), OutboundQueueBudget::Usage{});
}

TEST_F(FramedSessionTest, AWriteThatEndsAfterTheAttemptOrItsRightIsStale) {
  const Bytes key = *PSCViewerWire::key(4, true, 0);
  struct Case {
    const char* what;
    std::function<void(FramedSessionTest&)> meanwhile;
    std::error_code written;  // how the key's write ends
  };
  const Case cases[] = {
      // A write failing for an attempt that no longer counts is not reported.
      {"the attempt ended", [](FramedSessionTest& t) { t.onQueue([&] { t.session->end(); }); },
       make_error_code(std::errc::broken_pipe)},
      {"input withdrawn", [](FramedSessionTest& t) { t.deliver(permissions(0, 2)); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new link, record and session for each row, so that neither frames nor failures carry over
    // and the key's write is at index 2 both times.
    link = std::make_shared<FakeViewerLink>();
    reports = std::make_shared<Reports>();
    make(true);
    ASSERT_NO_FATAL_FAILURE(streamWith(kInput));
    auto input = later([&](auto done) { session->sendInput(key, done); });
    // The key must be on the link before the attempt ends or the right goes; otherwise the send
    // would be turned away on the queue and there would be no write to complete late.
    ASSERT_TRUE(testing::drained(queue));
    ASSERT_EQ(sent().size(), 3u);  // ready, keyframe request, the key
    c.meanwhile(*this);
    // One row fails the write and the other lets it succeed. The sender gets the same answer in
    // both, and the broken pipe does not count as a failure of the session.
    onQueue([&] { link->complete(2, c.written); });
    EXPECT_EQ(testing::within(input), kNotStreaming);
    EXPECT_TRUE(reports->read(&Reports::failures).empty());
    EXPECT_EQ(session->budgets().input->usage(), OutboundQueueBudget::Usage{});
  }
}

TEST_F(FramedSessionTest, AClipboardEncodingThatOutlivesItsAttemptIsNotSentOnTheNext) {
  ASSERT_NO_FATAL_FAILURE(streamWith(kClipboard));
  auto gate = std::make_shared<test::Gate>();
  // The gate holds the encoding in progress. The steps below still run on the session's queue
  // meanwhile, so the encoder must be running elsewhere.
  session->setClipboardEncoder([gate](const Content&) -> std::expected<Bytes, PSCDataError> {
    gate->wait();
    return Bytes{1};
  });
  auto pending = later([&](auto done) { session->sendClipboard(Content::text("x"), done); });
  ASSERT_TRUE(gate->waitUntilBlocked());

  // The attempt ends and the next one begins, with the clipboard right, before the encoding ends.
  auto next = std::make_shared<FakeViewerLink>();
  onQueue([&] { session->end(); });
  // Swapped only after the old attempt has ended, because begin, deliver and sent all use the
  // current link.
  link = next;
  ASSERT_NO_FATAL_FAILURE(streamWith(kClipboard));
  const auto before = sent().size();
  gate->open();
  // Stale, although the session is streaming again with the clipboard right: what counts is the
  // attempt the send was made in, not the state when its encoding ends.
  EXPECT_EQ(testing::within(pending), kStale);
  // The next attempt's clipboard is not left busy, and only its own send reaches its link.
  auto second = later([&](auto done) { session->sendClipboard(Content::text("y"), done); });
  // The encoding leaves the queue and comes back to it, so draining the queue once would not be
  // enough; the test polls for the frame.
  ASSERT_TRUE(test::eventually([&] { return sent().size() == before + 1; }));
  completeWrites();
  EXPECT_EQ(testing::within(second), kSent);
  EXPECT_EQ(sent().size(), before + 1);
}

TEST_F(FramedSessionTest, HostMessagesReachTheirCallbacksOnlyWithTheirRights) {
  struct Case {
    const char* what;
    bool fileClipboardCallback;
    std::uint32_t mask;
    std::uint8_t type;
    // In the order heard: a clipboard message goes to the file-clipboard callback first and then
    // to onMessage.
    std::vector<std::string> heard;
  };
  const auto m = [](std::uint8_t type) { return "message:" + std::to_string(type); };
  const auto f = [](std::uint8_t type) { return "fileClipboard:" + std::to_string(type); };
  const Case cases[] = {
      {"a file without the files right", true, kClipboard, PSCMessageType::file, {}},
      {"a file", true, kFiles, PSCMessageType::file, {m(PSCMessageType::file)}},
      {"a clipboard goes to both", true, kClipboard, PSCMessageType::clipboard,
       {f(PSCMessageType::clipboard), m(PSCMessageType::clipboard)}},
      {"an intent needs both rights", true, kClipboard, PSCMessageType::fileClipboardIntent, {}},
      {"an intent", true, kClipboard | kFiles, PSCMessageType::fileClipboardIntent,
       {f(PSCMessageType::fileClipboardIntent)}},
      {"an intent without a file-clipboard owner", false, kClipboard | kFiles, PSCMessageType::fileClipboardTarget,
       {m(PSCMessageType::fileClipboardTarget)}},
      {"a host action result", true, 0, PSCMessageType::hostActionResult, {m(PSCMessageType::hostActionResult)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    link = std::make_shared<FakeViewerLink>();
    reports = std::make_shared<Reports>();
    make(c.fileClipboardCallback);
    ASSERT_NO_FATAL_FAILURE(streamWith(c.mask));
    deliver(hostFrame(c.type, Bytes{1}));
    // A message without its right is dropped in silence: the record stays empty and the session
    // does not fail. A host action result needs no right, so it arrives even with mask 0.
    EXPECT_EQ(reports->read(&Reports::heard), c.heard);
    EXPECT_TRUE(reports->read(&Reports::failures).empty());
  }
}

}  // namespace
}  // namespace velmora
