/*
 * Checks when KeloViewerChannels sends, allows or reports clipboards as attempts open, stream and
 * close. The fixture builds the channels on a real dispatch queue; changes to an attempt run in
 * blocks on that queue, while requests come from the test thread, which waits for their
 * completion. An attempt is opened first, then given its permissions, and closed before the next
 * one opens. Reported clipboards land in a list shared by the callback and the test thread, so it
 * is touched only under the mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Engine/KeloViewerChannels.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using velmora::testing::Waiter;
using TargetResult = std::expected<std::uint64_t, PSCDataError>;

constexpr std::uint32_t kSession = 77;
constexpr std::uint32_t kClipboard = PSCViewerWire::clipboardPermission;
constexpr std::uint32_t kFiles = PSCViewerWire::filesPermission;

PSCTCPMessage clipboardMessage(const std::string& text) {
  PSCTCPMessage message;
  message.type = PSCMessageType::clipboard;
  message.channel = PSCChannel::control;
  message.body = *PSCClipboardWire::encode(PSCClipboardWire::Content::text(text));
  return message;
}

class KeloViewerChannelsTest : public ::testing::Test {
 public:
  void SetUp() override {
    channels = KeloViewerChannels::make(
        {.queue = queue,
         .callbacks = {.onClipboard =
                           [this](std::uint32_t session, const PSCClipboardWire::Content& content) {
                             {
                               std::lock_guard guard(lock);
                               // An entry is the session number, a space and the text, so "first"
                               // received in session 77 becomes "77 first". The dereference needs
                               // text content, which is what clipboardMessage builds.
                               clipboards.push_back(std::to_string(session) + " " + *content.textValue());
                             }
                             // Notified after the guard's scope ends, so a woken waiter does not
                             // run straight into a lock still held here.
                             arrived.notify_all();
                           }},
         .fileClipboardTiming = [this](PSCFileClipboardTiming& timing) { timing.clock = &clock; },
         .clock = &clock});
  }
  void TearDown() override {
    onQueue([&] { channels->close(); });
  }

  template <class Work>
  void onQueue(Work work) {
    // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failure here.
    // Callers capture locals by reference and read them afterwards, which requires the work to be
    // finished on return.
    ASSERT_TRUE(velmora::testing::onQueue(queue, work));
  }
  // An attempt that streams, its connection made but never started, with these permissions.
  void streamingAttempt(std::uint32_t mask, bool streaming = true) {
    // The steps share one queue block, so no other queued work sees a half-prepared attempt. State
    // and permission go to the transport's hooks as well as to the channels' own methods. With
    // `streaming` false the permissions still arrive, which leaves streaming as the one missing
    // condition.
    onQueue([&] {
      ASSERT_TRUE(channels->open(kSession, std::nullopt, *UUID::random(), [] { return true; }));
      channels->attach(media);
      const auto hooks = channels->transportHooks();
      if (streaming) {
        PSCTCPWire::Welcome welcome;
        welcome.sessionID = kSession;
        hooks.state(PSCViewerTransportState::streaming(welcome));
        channels->streaming();
      }
      hooks.permission(mask);
      channels->permission(mask);
    });
  }
  TargetResult requestTarget() {
    Waiter<TargetResult> done;
    channels->requestFileClipboardTarget(done.callback());
    // A completion that never comes reads as `stale`, so a test that expects `denied` fails
    // instead of hanging.
    return done.get().value_or(std::unexpected(PSCDataError::stale));
  }
  // Waits until `count` clipboards arrived; all of them, in order.
  std::vector<std::string> waitForClipboards(std::size_t count) {
    std::unique_lock guard(lock);
    // A timeout still returns what has arrived, and a surplus entry is returned too, so comparing
    // the whole list exposes both a missing and an extra clipboard.
    arrived.wait_for(guard, velmora::testing::kWaitLimit, [&] { return clipboards.size() >= count; });
    return clipboards;
  }

  DispatchQueue queue{"test.viewer.channels"};
  ManualClock clock;
  std::shared_ptr<PSCViewerTransport> media = PSCViewerTransport::make({});
  std::shared_ptr<KeloViewerChannels> channels;
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> clipboards;
};

TEST_F(KeloViewerChannelsTest, NothingIsSentWithoutAnAttempt) {
  Waiter<std::error_code> sent;
  channels->sendClipboard(PSCClipboardWire::Content::text("hello"), sent.callback());
  // `denied` is the answer when no attempt is open at the time of the request; `stale`, in the
  // closing test below, is for a send whose attempt ended before it ran.
  EXPECT_EQ(sent.get(), pscErrorCode(PSCDataError::denied));
  EXPECT_EQ(requestTarget(), std::unexpected(PSCDataError::denied));
  Waiter<bool> download;
  channels->downloadClipboardFiles(nullptr, "/tmp", std::nullopt, download.callback());
  EXPECT_EQ(download.get(), false);
}

TEST_F(KeloViewerChannelsTest, TheFileClipboardNeedsAStreamingAttemptWithClipboardAndFilesPermission) {
  struct Case {
    const char* name;
    std::uint32_t mask;
    bool streaming;
    bool allowed;
  };
  // Each refused row takes exactly one condition away from the first row, so a failure names the
  // condition that is not enforced.
  const Case cases[] = {
      {"both, streaming", kClipboard | kFiles, true, true},
      {"clipboard only", kClipboard, true, false},
      {"files only", kFiles, true, false},
      {"both, not yet streaming", kClipboard | kFiles, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    streamingAttempt(c.mask, c.streaming);
    const auto target = requestTarget();
    EXPECT_EQ(target.has_value(), c.allowed) << (target ? std::string_view() : describe(target.error()));
    // Every case opens the same session again, so the previous attempt must be closed first.
    onQueue([&] { channels->close(); });
  }
}

TEST_F(KeloViewerChannelsTest, ClosingTheAttemptTurnsItsQueuedSendsStale) {
  streamingAttempt(kClipboard);
  test::Gate gate;
  queue.async([&] {
    gate.wait();
    channels->close();
  });
  // Once the block is known to hold the queue, the send below can only line up behind it; opening
  // the gate then runs the close first and the send second.
  ASSERT_TRUE(gate.waitUntilBlocked());
  // Reserved before the close, run after it.
  Waiter<std::error_code> sent;
  channels->sendClipboard(PSCClipboardWire::Content::text("late"), sent.callback());
  gate.open();
  EXPECT_EQ(sent.get(), pscErrorCode(PSCDataError::stale));
  EXPECT_EQ(requestTarget(), std::unexpected(PSCDataError::denied));
}

TEST_F(KeloViewerChannelsTest, AClipboardOfAClosedAttemptNeverReachesTheModel) {
  streamingAttempt(kClipboard);
  onQueue([&] { channels->receive(clipboardMessage("first")); });
  EXPECT_EQ(waitForClipboards(1), std::vector<std::string>{"77 first"});

  // The attempt ends while its clipboard is being checked.
  onQueue([&] {
    // Receiving and closing in one block leaves no gap on the queue in which the outcome of the
    // check could be handled before the close.
    channels->receive(clipboardMessage("second"));
    channels->close();
  });
  // The next attempt's clipboard comes after whatever the check of the second left behind.
  streamingAttempt(kClipboard);
  onQueue([&] { channels->receive(clipboardMessage("third")); });
  // Had "second" been reported, it would stand before "third" and the list would differ. Both
  // attempts use session 77, so the number alone could not tell their clipboards apart.
  EXPECT_EQ(waitForClipboards(2), (std::vector<std::string>{"77 first", "77 third"}));
}

TEST_F(KeloViewerChannelsTest, AClipboardOvertakenWhileBeingCheckedIsNeverReported) {
  streamingAttempt(kClipboard);
  // The second arrives before the engine hears how the check of the first went, whether that
  // check had started or not.
  onQueue([&] {
    channels->receive(clipboardMessage("first"));
    channels->receive(clipboardMessage("second"));
  });
  // Results come in the order of their messages: once the second is here, the first never will be.
  EXPECT_EQ(waitForClipboards(1), std::vector<std::string>{"77 second"});
}

TEST_F(KeloViewerChannelsTest, AClipboardTheAttemptNoLongerOwnsIsDropped) {
  bool current = true;
  onQueue([&] {
    // The last argument tells the channels whether the attempt is still the current one. It reads
    // `current` by reference, so the test can end the ownership without calling close.
    ASSERT_TRUE(channels->open(kSession, std::nullopt, *UUID::random(), [&current] { return current; }));
    channels->permission(kClipboard);
    current = false;  // the engine moved on, the channels not yet closed
    channels->receive(clipboardMessage("stale"));
  });
  // Once the channels close and reopen, a clipboard arrives again: the stale one never did.
  onQueue([&] {
    channels->close();
    // The new session number shows in the entry: 78 marks the clipboard as the second attempt's.
    // Neither attempt here streams, so open and permission are enough to receive.
    ASSERT_TRUE(channels->open(kSession + 1, std::nullopt, *UUID::random(), [] { return true; }));
    channels->permission(kClipboard);
    channels->receive(clipboardMessage("fresh"));
  });
  EXPECT_EQ(waitForClipboards(1), std::vector<std::string>{"78 fresh"});
}

}  // namespace
}  // namespace velmora
