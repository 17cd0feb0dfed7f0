/*
 * Checks small parts of the host transport one at a time, without sockets: the relay's room name
 * and registration line, the buffer of a relayed stream, the limit on video in flight, the choice
 * of a listen address and the rules for a direct endpoint. In the buffer tests each delivery
 * brings a resume callback, which the stream calls once it can take more, so flow control is
 * followed by counting those calls. The other checks compare returned values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Host/HostLineRelay.hpp"
#include "KeloMacCore/Host/HostListenAddress.hpp"
#include "KeloMacCore/Host/HostRelayIngress.hpp"
#include "KeloMacCore/Host/HostVideoIngress.hpp"
#include "KeloMacCore/Host/KeloIncomingEndpoint.hpp"

namespace velmora {
namespace {

TEST(HostLineRelayTest, RoomNameAndRegistrationLine) {
  // The host code's nine digits and then the session id's, no separator, no leading zeros.
  EXPECT_EQ(HostLineRelay::roomName(123456789, 42), "12345678942");
  // The largest 32-bit id adds ten digits to the code's nine, and neither part is cut or padded.
  EXPECT_EQ(HostLineRelay::roomName(100000000, 4294967295u), "1000000004294967295");
  const Bytes line = HostLineRelay::registrationLine(HostLineRelay::roomName(123456789, 42));
  EXPECT_EQ(std::string(asText(line)), "Q2023N|QV_12345678942|0|0|F|S");
  // Ten characters before the room name, its eleven digits and eight characters after it make 29.
  EXPECT_EQ(line.size(), 29u) << "no line feed";
}

// The relayed stream's buffer: one delivery held back until reads bring it down to 64 KiB, a
// delivery out of bounds reported once.
TEST(HostRelayIngressTest, DeliveriesReadsAndTheResume) {
  int overflows = 0;
  HostRelayIngressStream stream([&] { ++overflows; });
  int resumes = 0;
  auto resume = [&] { ++resumes; };
  std::vector<std::optional<Bytes>> reads;
  auto reader = [&](std::optional<Bytes> bytes) { reads.push_back(std::move(bytes)); };

  // A read of 12 with 5 buffered waits; the next delivery of 7 satisfies it.
  stream.deliver(Bytes(5, 1), resume);
  EXPECT_EQ(resumes, 1) << "the buffer has room";
  stream.receive(12, reader);
  EXPECT_TRUE(reads.empty());
  stream.deliver(Bytes(7, 2), resume);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]->size(), 12u);
  EXPECT_EQ((*reads[0])[11], 2);
  EXPECT_EQ(resumes, 2);

  // 100,000 bytes buffered: not resumed until reads bring the buffer to 64 KiB, then once.
  stream.deliver(Bytes(65'536, 3), resume);
  // The delivery before this one leaves exactly 65,536 bytes, which is within the limit, so it is
  // resumed at once as the third. This one brings the buffer to 100,000 and its resume is held.
  stream.deliver(Bytes(34'464, 3), resume);
  EXPECT_EQ(resumes, 3);
  stream.receive(30'000, reader);
  EXPECT_EQ(resumes, 3) << "70,000 left";
  stream.receive(5'000, reader);
  EXPECT_EQ(resumes, 4) << "65,000 left";
  stream.receive(10, reader);
  EXPECT_EQ(resumes, 4) << "resumed exactly once";
  EXPECT_EQ(overflows, 0);

  // A delivery while the resume is still held is out of bounds, and reported once.
  HostRelayIngressStream held([&] { ++overflows; });
  held.deliver(Bytes(65'536, 4), resume);
  held.deliver(Bytes(65'536, 4), [] {});
  EXPECT_EQ(overflows, 0) << "128 KiB fit while the first was resumed";
  // The buffer stands at 131,072 bytes with the second resume held, so a single byte more is
  // already out of bounds.
  held.deliver(Bytes(1, 4), [] {});
  EXPECT_EQ(overflows, 1);
  held.deliver(Bytes(1, 4), [] {});
  EXPECT_EQ(overflows, 1);
  EXPECT_FALSE(held.ready());
}

TEST(HostRelayIngressTest, DeliverySizesAndReadsAfterTheEnd) {
  struct Row {
    const char* name;
    std::size_t size;
    bool accepted;
  };
  const Row rows[] = {{"empty", 0, false}, {"one byte", 1, true}, {"64 KiB", 65'536, true}, {"64 KiB + 1", 65'537, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int overflows = 0;
    // A new stream for each row, because an overflow is reported only once per stream.
    HostRelayIngressStream stream([&] { ++overflows; });
    stream.deliver(Bytes(row.size, 1), [] {});
    EXPECT_EQ(overflows, row.accepted ? 0 : 1);
  }

  HostRelayIngressStream stream([] {});
  std::vector<std::optional<Bytes>> reads;
  auto reader = [&](std::optional<Bytes> bytes) { reads.push_back(std::move(bytes)); };
  stream.receive(4, reader);
  // This second call is refused at once, so reads[0] belongs to it; the first read stays pending
  // until the cancel and ends up in reads[1].
  stream.receive(4, reader);
  ASSERT_EQ(reads.size(), 1u) << "a second pending read is refused";
  EXPECT_FALSE(reads[0]);
  stream.cancel();
  ASSERT_EQ(reads.size(), 2u) << "the pending read fails at the end";
  EXPECT_FALSE(reads[1]);
  int resumes = 0;
  stream.deliver(Bytes(4, 1), [&] { ++resumes; });
  EXPECT_EQ(resumes, 0) << "bytes after the end are dropped";
  // Starts as true, so that false at the end proves the callback ran.
  bool sent = true;
  stream.send(Bytes(4, 1), [&](bool accepted) { sent = accepted; });
  EXPECT_FALSE(sent);
}

TEST(HostVideoIngressTest, TwoUnitsAndTwoMebibytesInFlight) {
  HostVideoIngress ingress;
  EXPECT_TRUE(ingress.reserve(1000, 1));
  EXPECT_TRUE(ingress.reserve(1000, 2));
  EXPECT_FALSE(ingress.reserve(10, 3));  // a third unit
  // The second argument of the refused reservation is what dropped() reports; a later refusal
  // replaces it, as 6 does below.
  EXPECT_EQ(ingress.dropped(), 3u);
  ingress.release(1000);
  // One unit of 1,000 bytes is still in flight, so maxBytes - 999 is one byte too many, while
  // maxBytes - 1000 fills the limit exactly.
  EXPECT_FALSE(ingress.reserve(HostVideoIngress::maxBytes - 999, 4));  // bytes
  EXPECT_TRUE(ingress.reserve(HostVideoIngress::maxBytes - 1000, 5));
  // Two units are in flight again, so even a reservation of no bytes is refused.
  EXPECT_FALSE(ingress.reserve(0, 6));
  EXPECT_EQ(ingress.dropped(), 6u);
}

TEST(HostVideoIngressTest, ClearingKeepsANewerDrop) {
  HostVideoIngress ingress;
  // One byte over the limit is refused even with nothing in flight, which makes it a simple way to
  // cause a drop.
  ingress.reserve(HostVideoIngress::maxBytes + 1, 7);
  auto seen = ingress.dropped();
  ingress.reserve(HostVideoIngress::maxBytes + 1, 8);  // refused while the queue checked 7
  // Clearing takes the value that was seen: 7 no longer matches the recorded 8, so the newer drop
  // stays. Clearing with the current value empties it.
  ingress.clearDropped(seen);
  EXPECT_EQ(ingress.dropped(), 8u);
  ingress.clearDropped(ingress.dropped());
  EXPECT_FALSE(ingress.dropped().has_value());
}

TEST(HostListenAddressTest, PrimaryIPv4OfTheFirstUpInterface) {
  using Interface = HostListenAddress::Interface;
  struct Row {
    const char* name;
    std::vector<Interface> interfaces;
    std::optional<std::string> chosen;
  };
  // The fields are name, index, up, loopback and address. In the last row eth0 with index 2 beats
  // wlan0 with index 5 although it is listed later, and of its two addresses the first listed is
  // taken.
  const std::vector<Row> rows{
      {"none", {}, std::nullopt},
      {"loopback only", {{"lo", 1, true, true, "127.0.0.1"}}, std::nullopt},
      {"down and link-local skipped",
       {{"eth0", 2, false, false, "10.0.0.2"}, {"eth1", 3, true, false, "169.254.3.4"},
        {"wlan0", 4, true, false, "192.168.1.20"}},
       "192.168.1.20"},
      {"lowest index wins, listed order within it",
       {{"wlan0", 5, true, false, "192.168.1.20"}, {"eth0", 2, true, false, "10.0.0.2"},
        {"eth0", 2, true, false, "10.0.0.3"}},
       "10.0.0.2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HostListenAddress::choose(row.interfaces), row.chosen);
  }
}

TEST(KeloIncomingEndpointTest, DirectEndpointRules) {
  struct Row {
    std::string inside, outside;
    std::uint16_t port;
    bool valid;
  };
  // Either address is enough as long as the port is not zero. An inside address must be a complete
  // numeric one: the wildcard, three parts as in "10.0.0" and a host name are refused.
  for (const auto& row : std::vector<Row>{{"10.0.0.2", "", 4000, true},
                                          {"", "203.0.113.9", 4000, true},
                                          {"10.0.0.2", "", 0, false},
                                          {"", "", 4000, false},
                                          {"0.0.0.0", "", 4000, false},
                                          {"10.0.0", "", 4000, false},
                                          {"host.example", "", 4000, false}}) {
    SCOPED_TRACE(row.inside + "/" + row.outside);
    EXPECT_EQ(KeloIncomingEndpoint::direct(row.inside, row.outside, row.port, false).has_value(), row.valid);
  }
}

}  // namespace
}  // namespace velmora
