/*
 * Checks which waiting socket gives up its handshake slot to a new one, with four slots in all and
 * at most two per address; the answer is an index into the holders, or nothing when there is room.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "KeloMacCore/Host/HostHandshakeSlots.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Holder = HostHandshakeSlots::Holder;

TEST(HostHandshakeSlots, TheNewestSocketAlwaysGetsASlot) {
  const Clock::TimePoint t{1h};
  struct Row {
    const char* name;
    std::vector<Holder> holders;
    const char* source;
    std::optional<std::size_t> displaced;
  };
  const Row rows[] = {
      {"empty", {}, "10.0.0.1", std::nullopt},
      {"a slot free", {{"10.0.0.1", t}, {"10.0.0.2", t + 1s}, {"10.0.0.3", t + 2s}}, "10.0.0.4", std::nullopt},
      {"one of its own, under the cap", {{"10.0.0.1", t}}, "10.0.0.1", std::nullopt},
      {"its address at the cap: its own oldest goes, not an older stranger's",
       {{"10.0.0.9", t}, {"10.0.0.1", t + 2s}, {"10.0.0.1", t + 1s}}, "10.0.0.1", 2},
      {"all taken: the oldest goes",
       {{"10.0.0.1", t + 1s}, {"10.0.0.2", t}, {"10.0.0.3", t + 2s}, {"10.0.0.4", t + 3s}}, "10.0.0.5", 1},
      {"all taken by its own address and another: its own oldest goes",
       {{"10.0.0.2", t}, {"10.0.0.1", t + 1s}, {"10.0.0.2", t + 2s}, {"10.0.0.1", t + 3s}}, "10.0.0.1", 1},
      {"unknown address: only the slot count applies", {{"", t}, {"", t + 1s}}, "", std::nullopt},
      {"unknown address, all taken", {{"", t + 1s}, {"10.0.0.1", t}, {"", t + 2s}, {"", t + 3s}}, "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HostHandshakeSlots::displaced(row.holders, row.source, 4, 2), row.displaced);
  }
}

}  // namespace
}  // namespace velmora
