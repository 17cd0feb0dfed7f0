// The host's clipboard service: what it takes from the viewer, which content it holds while a
// newer message overtakes an older one, and for how long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "KeloMacCore/Clipboard/PSCClipboardHostService.hpp"
#include "Support/Gate.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

Bytes message(const std::string& text) { return *PSCClipboardWire::encode(PSCClipboardContent::text(text)); }

// A service whose decoding may be held at a gate, on a clock the test moves.
struct Service {
  explicit Service(std::shared_ptr<test::Gate> gate = nullptr)
      : service(PSCClipboardHostService::make(
            [] { return true; }, [](Bytes, std::function<void(bool)> done) { done(true); },
            [stored = stored] { ++*stored; }, [now = now] { return now->load(); },
            [gate](ByteView bytes) {
              if (gate) gate->wait();
              return PSCClipboardWire::decode(bytes);
            },
            {})) {}

  std::string heldText() {
    const auto held = service->receivedSnapshot();
    return held && held->content.textValue() ? *held->content.textValue() : std::string();
  }

  std::shared_ptr<std::atomic<int>> stored = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  std::shared_ptr<PSCClipboardHostService> service;
};

TEST(PSCClipboardHostService, AMessageOvertakenWhileItIsDecodedIsNeverHeld) {
  auto gate = std::make_shared<test::Gate>();
  Service s(gate);
  ASSERT_TRUE(s.service->receive(message("first")));
  ASSERT_TRUE(gate->waitUntilBlocked());  // the first is being decoded
  ASSERT_TRUE(s.service->receive(message("second")));
  gate->open();
  // The first is finished with before the second is decoded: once something is held, it is all.
  ASSERT_TRUE(test::eventually([&] { return s.stored->load() == 1; }));
  EXPECT_EQ(s.heldText(), "second");
  EXPECT_EQ(s.stored->load(), 1);
}

TEST(PSCClipboardHostService, TakesWhatTheWireAllowsAndHoldsItThirtySeconds) {
  Service s;
  const std::size_t largest = PSCClipboardWire::headerSize + PSCClipboardWire::maxPNG;
  EXPECT_FALSE(s.service->receive(Bytes(PSCClipboardWire::headerSize - 1, 0)));
  EXPECT_TRUE(s.service->receive(Bytes(largest, 0)));  // taken, then fails to decode
  EXPECT_FALSE(s.service->receive(Bytes(largest + 1, 0)));

  struct Case {
    std::chrono::nanoseconds age;
    bool held;
  };
  for (const auto& c : {Case{30s, true}, Case{30s + 1ns, false}}) {
    const int before = s.stored->load();
    ASSERT_TRUE(s.service->receive(message("copied")));
    ASSERT_TRUE(test::eventually([&] { return s.stored->load() > before; }));
    *s.now += static_cast<std::uint64_t>(c.age.count());
    EXPECT_EQ(s.heldText(), c.held ? "copied" : "") << c.age.count();
  }
}

}  // namespace
}  // namespace velmora
