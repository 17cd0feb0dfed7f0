/*
 * Checks how the host's side of a relay pairing turns raw chunks into actions or one error, then
 * checks the write budget, read gate and error names that go with it. The pairing tests feed text
 * built by joined() through append() and compare the returned actions. Order matters within one
 * pairing object: the reply comes first, then the viewer's line, and after that every chunk is
 * media. Each row and limit case therefore starts with a fresh object.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "KeloMacCore/Routes/UnifiedRelayHostChannel.hpp"

namespace velmora {
namespace {

using Pairing = UnifiedRelayHostPairing;

const std::string kRoom = "kelo-" + std::string(32, 'a');

// Pasted together as text, so a test can write values a typed builder would not allow: ok and
// channel go in unquoted, which makes "0.5" a JSON number and "false" a boolean, while room and
// role land inside quotes.
std::string joined(std::string_view room = kRoom, std::string_view channel = "0", std::string_view ok = "true",
                   std::string_view role = "host") {
  return std::string(R"({"type":"joined","ok":)") + std::string(ok) + R"(,"roomId":")" + std::string(room) +
         R"(","role":")" + std::string(role) + R"(","channel":)" + std::string(channel) + "}";
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(UnifiedRelayHostPairingTest, TheNodesLinesInEveryShape) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Pairing::Action> actions;  // all chunks' actions in order
    std::optional<RelayPairingError> error;
  };
  const std::string paired = "QVMUX1|viewer\n";
  // Rows that fail on the viewer's line still expect Joined, because the reply in the earlier
  // chunk had already been accepted. ConfirmHost comes between Joined and Paired, and Paired
  // carries whatever bytes followed the viewer's line feed, none in the first two rows. The split
  // row cuts after ten characters, inside the word joined.
  const std::vector<Row> rows{
      {"joined, then the viewer", {joined() + "\n", paired}, {Pairing::Joined{}, Pairing::ConfirmHost{}, Pairing::Paired{}}, {}},
      {"both in one chunk", {joined() + "\n" + paired}, {Pairing::Joined{}, Pairing::ConfirmHost{}, Pairing::Paired{}}, {}},
      {"the first media bytes behind the confirmation",
       {joined() + "\n", paired + "PSC"},
       {Pairing::Joined{}, Pairing::ConfirmHost{}, Pairing::Paired{bytes("PSC")}},
       {}},
      {"a line split across chunks", {joined().substr(0, 10), joined().substr(10) + "\n"}, {Pairing::Joined{}}, {}},
      {"other keys are ignored", {R"({"x":1,)" + joined().substr(1) + "\n"}, {Pairing::Joined{}}, {}},
      {"channel 1", {joined(kRoom, "1") + "\n"}, {}, RelayPairingError::rejected},
      {"channel 0.5", {joined(kRoom, "0.5") + "\n"}, {}, RelayPairingError::rejected},
      {"ok false", {joined(kRoom, "0", "false") + "\n"}, {}, RelayPairingError::rejected},
      {"another room", {joined("kelo-" + std::string(32, 'b')) + "\n"}, {}, RelayPairingError::rejected},
      {"the viewer's role", {joined(kRoom, "0", "true", "viewer") + "\n"}, {}, RelayPairingError::rejected},
      {"no room", {R"({"type":"joined","ok":true,"role":"host","channel":0})" "\n"}, {}, RelayPairingError::rejected},
      {"not JSON", {"joined\n"}, {}, RelayPairingError::malformedReply},
      {"a JSON array", {"[1]\n"}, {}, RelayPairingError::malformedReply},
      {"a carriage return after the viewer's line", {joined() + "\n", "QVMUX1|viewer\r\n"}, {Pairing::Joined{}},
       RelayPairingError::rejected},
      {"the host's own line", {joined() + "\n", "QVMUX1|host\n"}, {Pairing::Joined{}}, RelayPairingError::rejected},
      {"a viewer line of 65 bytes", {joined() + "\n", std::string(65, 'v') + "\n"}, {Pairing::Joined{}},
       RelayPairingError::lineLimit},
      {"65 bytes waiting for a viewer line feed", {joined() + "\n", std::string(65, 'v')}, {Pairing::Joined{}},
       RelayPairingError::lineLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pairing pairing(kRoom);
    std::vector<Pairing::Action> actions;
    std::optional<RelayPairingError> error;
    // Stops at the first error, as the pairing is finished then. The failing chunk adds no
    // actions, so the list holds just what earlier chunks produced.
    for (const auto& chunk : row.chunks) {
      auto result = pairing.append(bytes(chunk));
      if (!result) {
        error = result.error();
        break;
      }
      actions.insert(actions.end(), result->begin(), result->end());
    }
    EXPECT_EQ(actions, row.actions);
    EXPECT_EQ(error, row.error);
  }
}

TEST(UnifiedRelayHostPairingTest, LineAndChunkLimits) {
  // A reply of 1024 bytes before its line feed is read; one of 1025 is refused.
  const std::string base = joined();
  // The reply is 102 bytes. The pad key adds 8 bytes before the padding and 2 after it, and base
  // loses its opening brace, hence the 9: 8 + 913 + 2 + 101 = 1024.
  const std::string padded = R"({"pad":")" + std::string(1024 - base.size() - 9, 'p') + R"(",)" + base.substr(1);
  ASSERT_EQ(padded.size(), 1024u);
  Pairing fits(kRoom);
  EXPECT_EQ(fits.append(bytes(padded + "\n")), (std::vector<Pairing::Action>{Pairing::Joined{}}));
  Pairing over(kRoom);
  // Replaces the 8-byte opening of padded with a 9-byte one that holds one more p, giving 1025
  // bytes of JSON that is still valid, so length is the sole reason to refuse it.
  const std::string longer = R"({"pad":"p)" + padded.substr(8);
  ASSERT_EQ(longer.size(), 1025u);
  EXPECT_EQ(over.append(bytes(longer + "\n")).error(), RelayPairingError::lineLimit);

  // Once paired every chunk is media, up to 64 KiB.
  Pairing paired(kRoom);
  ASSERT_TRUE(paired.append(bytes(joined() + "\nQVMUX1|viewer\n")));
  EXPECT_EQ(paired.phase(), Pairing::Phase::complete);
  // Parentheses matter here: Bytes(65'536, 1) is 65,536 bytes of value 1, while braces would make
  // a list of two values.
  EXPECT_EQ(paired.append(Bytes(65'536, 1)), (std::vector<Pairing::Action>{Pairing::Paired{Bytes(65'536, 1)}}));
  EXPECT_EQ(paired.append(Bytes(65'537, 1)).error(), RelayPairingError::lineLimit);
}

TEST(UnifiedRelayHostChannelTest, WriteBudgetReadGateAndErrorNames) {
  HostChannelWriteBudget budget;
  EXPECT_FALSE(budget.reserve(0));
  EXPECT_FALSE(budget.reserve(2 * 1024 * 1024 + 1));
  EXPECT_TRUE(budget.reserve(2 * 1024 * 1024));
  EXPECT_FALSE(budget.reserve(1)) << "the bytes are spent";
  // Has to return the write's slot as well as its bytes: the 128 one-byte writes that follow need
  // every slot, and use so few bytes that the 129th can fail on the count alone.
  budget.release(2 * 1024 * 1024);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(budget.reserve(1));
  EXPECT_FALSE(budget.reserve(1)) << "a 129th write";
  budget.release(1);
  EXPECT_TRUE(budget.reserve(1));

  HostChannelReadGate gate;
  EXPECT_FALSE(gate.consume(1)) << "no delivery outstanding";
  // The token is set by hand to stand for an outstanding delivery. Consuming 1 must leave it in
  // place, or the matching call with 2 would fail.
  gate.token = 2;
  EXPECT_FALSE(gate.consume(1));
  EXPECT_TRUE(gate.consume(2));
  EXPECT_FALSE(gate.consume(2)) << "once";
  gate.token = 3;
  // Token 3 matches, so the refusal can come from ended alone.
  gate.ended = true;
  EXPECT_FALSE(gate.consume(3));

  const std::vector<std::string> names{"invalidScope", "invalidEndpoint", "timeout", "network",
                                       "pairing",      "notPaired",       "queueLimit", "stopped"};
  // Goes from name to value and back, so a name that maps to the wrong error is caught too. The
  // last check shows that the lookup is case-sensitive.
  for (const auto& name : names) {
    auto error = unifiedRelayHostChannelError(name);
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(rawValue(*error), name);
  }
  EXPECT_FALSE(unifiedRelayHostChannelError("Timeout"));
}

}  // namespace
}  // namespace velmora
