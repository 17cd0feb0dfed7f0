#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "KeloMacCore/Host/HostTransportSockets.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// An accepted stream on a queue's strand and the other end, a blocking socket of the test's own.
struct Pair {
  DispatchQueue queue{"velmora.test.host-stream"};
  asio::io_context local;
  asio::ip::tcp::socket peer{local};
  std::shared_ptr<HostTCPStream> stream;

  Pair() {
    asio::ip::tcp::acceptor acceptor(local, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted(dispatchStrand(queue));
    acceptor.accept(accepted);
    stream = std::make_shared<HostTCPStream>(std::move(accepted), dispatchStrand(queue));
  }

  std::optional<std::optional<Bytes>> receive(std::size_t count) {
    testing::Waiter<std::optional<Bytes>> read;
    stream->receive(count, read.callback());
    return read.get();
  }
};

// Messages are read whole whatever the segments they came in: several in one write, one split
// over writes made while its read waits, one larger than what a read takes ahead.
TEST(HostTCPStream, EachReadGetsItsMessageWholeHoweverTheBytesArrive) {
  Pair pair;
  const std::vector<Bytes> together = {pattern(3, 1), pattern(200'000, 2), pattern(1, 3), pattern(12, 4)};
  Bytes joined;
  for (const auto& message : together) joined.insert(joined.end(), message.begin(), message.end());
  asio::write(pair.peer, asio::buffer(joined));
  for (const auto& message : together) {
    auto read = pair.receive(message.size());
    ASSERT_TRUE(read.has_value()) << "no completion for " << message.size() << " bytes";
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, message);
  }

  const Bytes split = pattern(70'000, 5);
  testing::Waiter<std::optional<Bytes>> waiting;
  pair.stream->receive(split.size(), waiting.callback());
  asio::write(pair.peer, asio::buffer(split.data(), 10));
  asio::write(pair.peer, asio::buffer(split.data() + 10, split.size() - 10));
  auto read = waiting.get();
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, split);
}

// A read the peer's close, the stream's cancel or another read in progress cuts short reports
// nothing, and what was read ahead of it is not handed out as a message.
TEST(HostTCPStream, AReadCutShortReportsNothing) {
  enum class Cut { peerCloses, cancel };
  for (Cut cut : {Cut::peerCloses, Cut::cancel}) {
    SCOPED_TRACE(cut == Cut::peerCloses ? "peer closes" : "cancel");
    Pair pair;
    testing::Waiter<std::optional<Bytes>> first;
    pair.stream->receive(8, first.callback());
    auto second = pair.receive(4);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value()) << "a second read while one waits";
    asio::write(pair.peer, asio::buffer(pattern(5, 6)));
    if (cut == Cut::peerCloses) {
      pair.peer.close();
    } else {
      pair.stream->cancel();
    }
    auto read = first.get();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
  }
}

// Writes larger than the socket takes at once wait for room and arrive whole and in order; each
// completes after its bytes went out.
TEST(HostTCPStream, WritesLargerThanTheSocketTakesArriveWholeAndInOrder) {
  Pair pair;
  const Bytes large = pattern(16 << 20, 7);
  const Bytes small = pattern(100, 8);
  testing::Waiter<bool> first;
  testing::Waiter<bool> second;
  pair.stream->send(large, first.callback());
  pair.stream->send(small, second.callback());
  Bytes arrived(large.size() + small.size());
  asio::read(pair.peer, asio::buffer(arrived));
  EXPECT_EQ(first.get(), std::optional(true));
  EXPECT_EQ(second.get(), std::optional(true));
  EXPECT_TRUE(std::equal(large.begin(), large.end(), arrived.begin()));
  EXPECT_TRUE(std::equal(small.begin(), small.end(), arrived.begin() + static_cast<std::ptrdiff_t>(large.size())));

  pair.peer.close();
  testing::Waiter<bool> afterClose;
  for (int i = 0; i < 63; ++i) pair.stream->send(pattern(1 << 16, 9), [](bool) {});
  pair.stream->send(pattern(1 << 16, 9), afterClose.callback());
  EXPECT_EQ(afterClose.get(), std::optional(false)) << "writes to a closed peer fail";
}

}  // namespace
}  // namespace velmora
