/*
 * Checks the link over a real loopback connection: how bytes and the stream's end reach its
 * current reader, that writes go out in order, and what a closed link does. The tests create, use
 * and close the link on one dispatch queue, through onQueue, while the test thread plays the far
 * end. What a reader hears crosses between the two through Heard and its mutex, so the tests poll
 * with eventually for what is still to arrive.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "KeloMacCore/Media/PSCViewerLink.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "Support/Gate.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using test::eventually;

std::string text(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// What one reader heard.
struct Heard {
  mutable std::mutex mutex;
  std::string bytes;
  std::vector<std::string> ends;

  std::string read() const {
    std::lock_guard lock(mutex);
    return bytes;
  }
  std::vector<std::string> ended() const {
    std::lock_guard lock(mutex);
    return ends;
  }
};

// Both callbacks share ownership of heard, so a late one still has somewhere to write after the
// test has let go of it.
PSCViewerLink::Reader readerInto(const std::shared_ptr<Heard>& heard) {
  PSCViewerLink::Reader reader;
  reader.onBytes = [heard](ByteView bytes) {
    std::lock_guard lock(heard->mutex);
    heard->bytes += text(bytes);
  };
  reader.onEnd = [heard](const std::string& reason) {
    std::lock_guard lock(heard->mutex);
    heard->ends.push_back(reason);
  };
  return reader;
}

// A link over a real loopback connection whose far end the test plays by hand.
class ViewerLinkTest : public ::testing::Test {
 protected:
  DispatchQueue queue{"velmora.test.viewer-link"};
  testing::RawLoopbackPeer peer;
  std::shared_ptr<AppleTCPStream> stream;
  std::shared_ptr<PSCViewerLink> link;

  // The link is made once the stream is ready, on the queue the stream was started with, and
  // over() is given that same queue.
  void SetUp() override {
    stream = std::make_shared<AppleTCPStream>(NetworkConnection::make("127.0.0.1", peer.port(), NetworkParameters()));
    stream->start(queue);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(eventually([&] { return stream->state() == NetworkConnectionState::ready; }));
    ASSERT_TRUE(testing::onQueue(queue, [&] { link = PSCViewerLink::over(stream, queue); }));
  }

  void TearDown() override {
    testing::onQueue(queue, [&] {
      if (link) link->close();
      link.reset();
    });
  }

  void read(PSCViewerLink::Reader reader) {
    ASSERT_TRUE(testing::onQueue(queue, [&] { link->read(std::move(reader)); }));
  }

  std::error_code write(std::string bytes) {
    testing::Waiter<std::error_code> done;
    testing::onQueue(queue, [&] { link->write(Bytes(bytes.begin(), bytes.end()), done.callback()); });
    // A write that does not complete within the wait comes back as timed_out, so a missing
    // completion fails a comparison with success and does not hang the test.
    return done.get().value_or(make_error_code(std::errc::timed_out));
  }
};

TEST_F(ViewerLinkTest, TheReaderThatTakesOverMidChunkHearsEverythingAfterIt) {
  auto first = std::make_shared<Heard>();
  auto second = std::make_shared<Heard>();
  auto handOver = readerInto(first);
  handOver.onBytes = [first, second, this](ByteView bytes) {
    {
      std::lock_guard lock(first->mutex);
      first->bytes += text(bytes);
    }
    // Replaces the reader from within its own callback. The test writes "two" after "one" has been
    // heard, so it comes in a later chunk and must go to second alone, as must the end.
    link->read(readerInto(second));
  };
  read(handOver);
  peer.write("one");
  ASSERT_TRUE(eventually([&] { return first->read() == "one"; }));
  peer.write("two");
  ASSERT_TRUE(eventually([&] { return second->read() == "two"; }));
  peer.close();
  ASSERT_TRUE(eventually([&] { return !second->ended().empty(); }));
  EXPECT_EQ(second->ended(), std::vector<std::string>{"peer_closed"});
  EXPECT_EQ(first->read(), "one");
  EXPECT_TRUE(first->ended().empty());
}

TEST_F(ViewerLinkTest, WritesGoOutInOrderAndEachCompletes) {
  for (const auto* part : {"ab", "cd", "ef"}) EXPECT_EQ(write(part), std::error_code());
  // write() waits for one completion before the next part begins; three parts of two bytes make
  // the six read here.
  EXPECT_EQ(peer.read(6), "abcdef");
}

TEST_F(ViewerLinkTest, AClosedLinkTellsItsReaderNothingAndStillCompletesWrites) {
  auto heard = std::make_shared<Heard>();
  read(readerInto(heard));
  ASSERT_TRUE(testing::onQueue(queue, [&] { link->close(); }));
  EXPECT_TRUE(peer.seesEnd());
  EXPECT_NE(write("late"), std::error_code());
  // The stream's own end (cancelled) has been through the queue by now.
  ASSERT_TRUE(eventually([&] { return stream->state() == NetworkConnectionState::cancelled; }));
  ASSERT_TRUE(testing::drained(queue));
  EXPECT_TRUE(heard->ended().empty());
  EXPECT_EQ(heard->read(), "");
}

}  // namespace
}  // namespace velmora
