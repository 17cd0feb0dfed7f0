// One clipboard read at a time: the busy changes, invalidation, an owner that stops caring and a
// coordinator let go mid-conversion, over stand-in captures and conversions; then the standard
// conversion of each kind of snapshot.
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "KeloAppleModels/AppleClipboardReadCoordinator.hpp"
#include "KeloAppleModels/ClipboardTestImages.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/Gate.hpp"
#include "Support/Qt/QtTestApplication.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using Snapshot = AppleClipboardAdapter::Snapshot;
using Result = AppleClipboardReadCoordinator::Result;
using testing::errorOf;

// qWaitFor() takes its limit as an int of milliseconds.
constexpr int waitLimitMs = static_cast<int>(std::chrono::milliseconds(testing::kWaitLimit).count());

// The byte field stays empty, since a text snapshot carries its content in the string.
Snapshot textSnapshot(std::string text) { return {Snapshot::Kind::text, std::move(text), {}}; }

// A coordinator whose conversion waits at a gate and reports the lease it saw; what the
// coordinator reports back is recorded.
struct HeldReads : ::testing::Test {
  // qWaitFor() needs an application to process events.
  void SetUp() override { testing::qtTestApplication(); }

  // The conversion holds its own copies of the two shared pointers and not the fixture, because it
  // can still be running when the coordinator is gone. It also keeps the gate that was set when
  // make() was called, so a test that wants a new gate must replace it first.
  std::unique_ptr<AppleClipboardReadCoordinator> make() {
    return std::make_unique<AppleClipboardReadCoordinator>(
        [this](bool value) { busy.push_back(value); },
        [gate = gate, leaseSeen = leaseSeen](Snapshot snapshot, const ClipboardReadLease& lease) -> Result {
          gate->wait();
          // Read only after the gate has opened, so it shows what the test did to the lease while
          // the conversion was waiting.
          leaseSeen->store(lease.isValid() ? 1 : 0);
          return PSCClipboardContent::text(std::move(snapshot.text));
        });
  }

  // Returns what read() returns: false when another read is running. The owner check looks at
  // ownerCurrent when it is called, so a test can change the answer during a read.
  bool start(AppleClipboardReadCoordinator& coordinator, std::string text = "held") {
    return coordinator.read([this] { return ownerCurrent; }, [text] { return textSnapshot(text); },
                            [this](Result result) { results.push_back(std::move(result)); });
  }

  // A read reports busy twice, true at its start and false at its end, so two entries mean that it
  // is over.
  bool settled() { return QTest::qWaitFor([&] { return busy.size() >= 2; }, waitLimitMs); }

  std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
  // Set on the conversion's thread, read on the main thread: 1 a valid lease, 0 not, -1 no conversion yet.
  std::shared_ptr<std::atomic<int>> leaseSeen = std::make_shared<std::atomic<int>>(-1);
  // Each reported value in order, so a missing or doubled change shows up as well as a wrong one.
  std::vector<bool> busy;
  std::vector<Result> results;
  bool ownerCurrent = true;
};

TEST_F(HeldReads, OneReadAtATime) {
  auto coordinator = make();
  ASSERT_TRUE(start(*coordinator, "first"));
  // Once the conversion is blocked, the second read is certain to meet a running one.
  ASSERT_TRUE(gate->waitUntilBlocked());
  EXPECT_FALSE(start(*coordinator, "second"));
  // The refused read leaves no trace: no busy change here and no completion later.
  EXPECT_EQ(busy, std::vector<bool>{true});
  gate->open();
  ASSERT_TRUE(settled());
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], PSCClipboardContent::text("first"));
}

TEST_F(HeldReads, AnAbandonedReadEndsWithoutItsResult) {
  struct Case {
    const char* name;
    // Takes both the fixture and the coordinator, since one case acts on the coordinator and the
    // other on the fixture's flag.
    std::function<void(HeldReads&, AppleClipboardReadCoordinator&)> abandon;
  } cases[] = {
      {"invalidated", [](HeldReads&, AppleClipboardReadCoordinator& c) { c.invalidate(); }},
      {"owner no longer current", [](HeldReads& t, AppleClipboardReadCoordinator&) { t.ownerCurrent = false; }},
  };
  for (const auto& c : cases) {
    // The last round's gate is already open and would let this conversion through before it could
    // be abandoned.
    gate = std::make_shared<test::Gate>();
    busy.clear();
    results.clear();
    ownerCurrent = true;
    auto coordinator = make();
    ASSERT_TRUE(start(*coordinator));
    ASSERT_TRUE(gate->waitUntilBlocked()) << c.name;
    // Abandoned while the conversion is blocked, so its result is finished only after nobody wants
    // it.
    c.abandon(*this, *coordinator);
    gate->open();
    ASSERT_TRUE(settled()) << c.name;
    // Busy still returns to false although the completion is never called.
    EXPECT_EQ(busy, (std::vector<bool>{true, false})) << c.name;
    EXPECT_TRUE(results.empty()) << c.name;

    // The next read starts normally.
    ownerCurrent = true;
    // The gate stays open from before, so this read runs through without waiting.
    ASSERT_TRUE(start(*coordinator, "next")) << c.name;
    // Four entries: true and false from the abandoned read, then true and false from this one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return busy.size() == 4; }, waitLimitMs)) << c.name;
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0], PSCClipboardContent::text("next")) << c.name;
  }
}

TEST_F(HeldReads, ReleasingTheCoordinatorInvalidatesTheConversionAndReportsNothing) {
  auto coordinator = make();
  ASSERT_TRUE(start(*coordinator));
  ASSERT_TRUE(gate->waitUntilBlocked());
  // The conversion is still at the gate, so its lease has to outlive the coordinator.
  coordinator.reset();
  gate->open();
  // settled() cannot be used here, because no second busy change comes once the coordinator is
  // gone. The value the conversion stores is the sign that it got past the gate.
  ASSERT_TRUE(QTest::qWaitFor([&] { return leaseSeen->load() != -1; }, waitLimitMs));
  EXPECT_EQ(leaseSeen->load(), 0) << "the conversion saw a valid lease";
  // The conversion's report to the main thread is dropped there: post a marker behind it.
  bool marker = false;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { marker = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return marker; }, waitLimitMs));
  // The true from the start stays alone: a destroyed coordinator does not send the closing false
  // either.
  EXPECT_EQ(busy, std::vector<bool>{true});
  EXPECT_TRUE(results.empty());
}

TEST_F(HeldReads, FailuresBeforeTheConversionComeAtOnce) {
  struct Case {
    const char* name;
    bool ownerCurrent;
    std::expected<Snapshot, PSCDataError> captured;
    std::optional<PSCDataError> reported;  // nullopt: no completion
    bool captureAsked;
  } cases[] = {
      {"capture refused", true, std::unexpected(PSCDataError::invalidPath), PSCDataError::invalidPath, true},
      {"owner gone before the capture", false, textSnapshot("x"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    busy.clear();
    results.clear();
    ownerCurrent = c.ownerCurrent;
    bool captureAsked = false;
    auto coordinator = make();
    // The return value says that the read was accepted, not that it succeeded, so it is true in
    // both cases.
    EXPECT_TRUE(coordinator->read([this] { return ownerCurrent; },
                                  [&] { return captureAsked = true, c.captured; },
                                  [this](Result result) { results.push_back(std::move(result)); }))
        << c.name;
    // Compared without waiting: both busy changes were made before read() returned, and the closed
    // gate was never reached.
    EXPECT_EQ(busy, (std::vector<bool>{true, false})) << c.name;
    // The owner is asked before the capture, so an owner that is gone causes no clipboard access
    // at all.
    EXPECT_EQ(captureAsked, c.captureAsked) << c.name;
    if (c.reported) {
      ASSERT_EQ(results.size(), 1u) << c.name;
      EXPECT_EQ(errorOf(results[0]), c.reported) << c.name;
    } else {
      EXPECT_TRUE(results.empty()) << c.name;
    }
  }
}

TEST(AppleClipboardReadCoordinator, InvalidatingStopsATIFFConversion) {
  testing::qtTestApplication();
  auto gate = std::make_shared<test::Gate>();
  // A promise cannot be copied, so the conversion shares it through a pointer. It carries the
  // result out to the test, because the coordinator drops it after invalidate().
  auto converted = std::make_shared<std::promise<Result>>();
  auto future = converted->get_future();
  std::vector<bool> busy;
  AppleClipboardReadCoordinator coordinator(
      [&](bool value) { busy.push_back(value); },
      [gate, converted](Snapshot snapshot, const ClipboardReadLease& lease) {
        gate->wait();
        auto result = AppleClipboardReadCoordinator::standardDecode(std::move(snapshot), lease);
        converted->set_value(result);
        return result;
      });
  const Bytes tiff = testing::encoded(QImage(64, 64, QImage::Format_RGB32), "tiff");
  ASSERT_TRUE(coordinator.read([] { return true; }, [&] { return Snapshot{Snapshot::Kind::tiff, {}, tiff}; },
                               [](Result) { ADD_FAILURE() << "completion after invalidate"; }));
  ASSERT_TRUE(gate->waitUntilBlocked());
  // The lease turns invalid before standardDecode() begins, so a TIFF that would convert ends as
  // stale.
  coordinator.invalidate();
  gate->open();
  auto result = testing::within(future);
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), PSCDataError::stale);
  // Waits for the closing false while the vector the callback writes to still exists.
  ASSERT_TRUE(QTest::qWaitFor([&] { return busy.size() == 2; }, waitLimitMs));
}

TEST(AppleClipboardReadCoordinator, StandardConversionOfEachKind) {
  // Sides of different length, so swapped dimensions would be noticed.
  const Bytes png = testing::encoded(QImage(5, 3, QImage::Format_ARGB32), "png");
  const Bytes tiff = testing::encoded(QImage(5, 3, QImage::Format_RGB32), "tiff");
  ClipboardReadLease valid;
  ClipboardReadLease invalid;
  invalid.invalidate();
  struct Case {
    const char* name;
    Snapshot snapshot;
    // Held by reference, so both leases are declared before the table and outlive it.
    const ClipboardReadLease& lease;
    std::optional<PSCDataError> error;
  } cases[] = {
      {"text", textSnapshot("안녕"), valid, std::nullopt},
      {"text with NUL", textSnapshot(std::string("a\0b", 3)), valid, PSCDataError::limit},
      {"text not UTF-8", textSnapshot("\xff"), valid, PSCDataError::invalidUTF8},
      {"png", {Snapshot::Kind::png, {}, png}, valid, std::nullopt},
      {"png claiming 4097 x 4097", {Snapshot::Kind::png, {}, testing::pngClaiming(4097, 4097)}, valid,
       PSCDataError::limit},
      {"png that does not decode", {Snapshot::Kind::png, {}, testing::pngClaiming(8, 8)}, valid,
       PSCDataError::malformed},
      {"tiff", {Snapshot::Kind::tiff, {}, tiff}, valid, std::nullopt},
      {"no longer wanted", textSnapshot("x"), invalid, PSCDataError::stale},
  };
  // The 8 x 8 claim passes the header check and fails only in decoding, while 4097 x 4097, or
  // 16,785,409 pixels, is refused for its size. The text with a NUL is built with an explicit
  // length of 3, since the constructor would otherwise stop at the NUL.
  for (const auto& c : cases) {
    auto result = AppleClipboardReadCoordinator::standardDecode(c.snapshot, c.lease);
    EXPECT_EQ(errorOf(result), c.error) << c.name;
    if (!result) continue;
    if (c.snapshot.kind == Snapshot::Kind::text) {
      EXPECT_EQ(*result, PSCClipboardContent::text(c.snapshot.text)) << c.name;
    } else {
      ASSERT_TRUE(result->isPNG()) << c.name;
      // PNG and TIFF snapshots both end as PNG content with the dimensions of the source image.
      EXPECT_EQ(testing::decoded(*result->pngValue(), "png").size(), QSize(5, 3)) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora
