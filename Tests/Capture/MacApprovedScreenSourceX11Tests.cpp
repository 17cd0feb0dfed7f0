#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "KeloMacCore/Capture/MacApprovedScreenSource.hpp"
#include "KeloMacCore/Capture/MacHostDisplays.hpp"
#include "KeloMacCore/Media/AppleHostVideoPipeline.hpp"
#include "Support/Gate.hpp"
#include "Support/X11TestFixture.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using namespace std::chrono_literals;

constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// Collects what a source reports, from its queue.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  // Frames are not kept (holding them would starve the capture's buffer pool), only their identity;
  // the first one is kept for its pixels.
  std::vector<const ScreenImage*> frames;
  std::shared_ptr<const ScreenImage> first;
  std::vector<std::chrono::microseconds> times;
  std::vector<std::uint32_t> colours;  // of each frame, at one pixel inside the filled area
  std::vector<MacScreenCadenceSnapshot> diagnostics;
  std::vector<KeloIncomingFailure> failures;
  std::vector<std::expected<MacScreenSourceInfo, KeloIncomingFailure>> starts;
  std::vector<std::string> order;  // "failure" and "start", as they came
  std::atomic<bool> revoked = false;
  int lateFrames = 0;  // delivered after the permit was withdrawn

  template <typename Predicate>
  bool waitFor(Predicate predicate, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return predicate(); });
  }
};

class MacApprovedScreenSourceX11Test : public X11TestFixture {
 protected:
  void SetUp() override {
    X11TestFixture::SetUp();
    if (HasFatalFailure()) return;
    client_->warpPointer(1919, 1079);  // out of the way of the sampled pixels
  }

  // A source whose test has ended may still be inside a tick or its queued end on the pool, about
  // to report into a recorder: every source is stopped and gone before the recorders are.
  void TearDown() override {
    for (auto& made : made_) {
      if (auto source = made.lock()) source->stop();
    }
    std::unique_lock lock(lives_.mutex);
    EXPECT_TRUE(lives_.changed.wait_for(lock, 10s, [&] { return lives_.count == 0; })) << "a source outlived its test";
    lock.unlock();
    X11TestFixture::TearDown();
  }

  std::shared_ptr<MacApprovedScreenSource> makeSource(MacApprovedScreenSource::Options options = {},
                                                      Recorder* into = nullptr) {
    options.display = server_->display();
    auto& r = into ? *into : recorder_;
    // Held by the source's handlers: gone when the last of them is.
    auto life = std::make_shared<Life>(lives_);
    auto source = MacApprovedScreenSource::make(
        MacHostPermit{[this] { return valid_.load(); }, nullptr, false, 7},
        [&r, life](std::shared_ptr<const ScreenImage> frame, std::chrono::microseconds time, std::uint64_t) {
          std::lock_guard lock(r.mutex);
          if (r.revoked) ++r.lateFrames;
          r.frames.push_back(frame.get());
          r.colours.push_back(frame->rgb(10, 10));
          if (!r.first) r.first = std::move(frame);
          r.times.push_back(time);
          r.changed.notify_all();
        },
        [&r](const MacScreenCadenceSnapshot& snapshot) {
          std::lock_guard lock(r.mutex);
          r.diagnostics.push_back(snapshot);
          r.changed.notify_all();
        },
        [&r](KeloIncomingFailure failure) {
          std::lock_guard lock(r.mutex);
          r.failures.push_back(failure);
          r.order.push_back("failure");
          r.changed.notify_all();
        },
        std::move(options));
    made_.push_back(source);
    return source;
  }

  std::expected<MacScreenSourceInfo, KeloIncomingFailure> start(MacApprovedScreenSource& source,
                                                                std::optional<std::uint32_t> display,
                                                                std::uint8_t fps, Recorder* into = nullptr) {
    auto& r = into ? *into : recorder_;
    const std::size_t before = r.starts.size();
    source.start(display, fps, [&r](std::expected<MacScreenSourceInfo, KeloIncomingFailure> result) {
      std::lock_guard lock(r.mutex);
      r.starts.push_back(result);
      r.order.push_back("start");
      r.changed.notify_all();
    });
    EXPECT_TRUE(r.waitFor([&] { return r.starts.size() > before; }));
    std::lock_guard lock(r.mutex);
    return r.starts.back();
  }

  std::size_t frameCount() { return frameCountOf(recorder_); }
  static std::size_t frameCountOf(Recorder& r) {
    std::lock_guard lock(r.mutex);
    return r.frames.size();
  }

  bool waitClosed() {
    return recorder_.waitFor([&] { return !recorder_.diagnostics.empty() && recorder_.diagnostics.back().closed; });
  }

  std::atomic<bool> valid_ = true;
  Recorder recorder_;
  std::vector<std::weak_ptr<MacApprovedScreenSource>> made_;
  struct Lives {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  } lives_;
  struct Life {
    explicit Life(Lives& lives) : lives(lives) {
      std::lock_guard lock(lives.mutex);
      ++lives.count;
    }
    ~Life() {
      std::lock_guard lock(lives.mutex);
      --lives.count;
      lives.changed.notify_all();
    }
    Lives& lives;
  };
};

TEST_F(MacApprovedScreenSourceX11Test, AChangingScreenIsCapturedOnTheFrameGrid) {
  ASSERT_TRUE(client_->defineMonitor("velmora-small", 100, 100, 640, 480, false));
  auto connection = X11Connection::open(server_->display());
  ASSERT_TRUE(connection);
  auto monitors = (*connection)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  ASSERT_EQ((*monitors)[1].name, "velmora-small");
  auto source = makeSource();
  const auto begin = std::chrono::steady_clock::now();
  auto info = start(*source, (*monitors)[1].id, 30);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 640);
  EXPECT_EQ(info->height, 480);

  // Every change of the screen shows up in a later frame, however long the machine takes.
  constexpr std::uint32_t kChanges = 20;
  for (std::uint32_t i = 1; i <= kChanges; ++i) {
    const std::uint32_t colour = 0x0A0B0C * i;
    client_->fill(100, 100, 400, 400, colour);
    ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.colours.size() > 0 && recorder_.colours.back() == colour; }))
        << "change " << i;
  }
  source->stop();
  ASSERT_TRUE(waitClosed());
  const auto end = std::chrono::steady_clock::now();

  std::lock_guard lock(recorder_.mutex);
  EXPECT_TRUE(recorder_.failures.empty());
  const auto& final = recorder_.diagnostics.back();
  EXPECT_EQ(final.forwarded, recorder_.frames.size());
  EXPECT_GE(final.complete, kChanges);
  // Ticks keep to a grid that starts when the capture starts: the i-th frame comes no earlier
  // than i frame intervals after the start, so there are never more frames than ticks elapsed,
  // and no tick gives two frames. Lateness only ever moves frames later.
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / 30;
  const auto micros = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  };
  const auto& times = recorder_.times;
  ASSERT_EQ(times.size(), recorder_.frames.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_GE(times[i], micros(begin + i * interval)) << "frame " << i;
    EXPECT_LE(times[i], micros(end)) << "frame " << i;
    if (i > 0) {
      EXPECT_LT(times[i - 1], times[i]) << "frame " << i;
    }
  }
  EXPECT_LE(times.size(), static_cast<std::size_t>((end - begin) / interval) + 1);
}

TEST_F(MacApprovedScreenSourceX11Test, AStaticScreenReplaysItsLastFrameAndPixelsMatch) {
  client_->fillQuadrants(0, 0, 1920, 1080, kQuadrants);
  auto source = makeSource();
  ASSERT_TRUE(start(*source, std::nullopt, 60));
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.frames.size() >= 10; }));
  source->stop();
  ASSERT_TRUE(waitClosed());
  std::lock_guard lock(recorder_.mutex);
  const auto& first = *recorder_.first;
  EXPECT_EQ(first.rgb(480, 270), kQuadrants[0]);
  EXPECT_EQ(first.rgb(1440, 270), kQuadrants[1]);
  EXPECT_EQ(first.rgb(480, 810), kQuadrants[2]);
  EXPECT_EQ(first.rgb(1440, 810), kQuadrants[3]);
  // Nothing changed after the first read: every later frame is the same image, replayed.
  for (const ScreenImage* frame : recorder_.frames) EXPECT_EQ(frame, &first);
  const auto& final = recorder_.diagnostics.back();
  EXPECT_EQ(final.complete, 1u);
  EXPECT_EQ(final.replayed, final.forwarded - 1);
  EXPECT_EQ(final.cleared, 1u);  // the kept frame, dropped at the end
}

// A still screen costs the encoder nothing: with no settling and an idle interval longer than the
// test, only a change or an asked-for refresh hands a frame on, and the change is read on a tick
// while the source forwards nothing else.
TEST_F(MacApprovedScreenSourceX11Test, AStillScreenForwardsOnlyChangesAndAskedRefreshes) {
  client_->fill(0, 0, 1920, 1080, 0x101010);
  MacApprovedScreenSource::Options options;
  options.idleSettle = 0ms;
  options.idleInterval = std::chrono::hours(1);
  auto source = makeSource(options);
  ASSERT_TRUE(start(*source, std::nullopt, 60));
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.frames.size() >= 1; }));
  client_->fill(0, 0, 400, 400, 0x3050A0);
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.colours.back() == 0x3050A0; }));
  source->refresh();
  // A replay hands on the kept image itself; a new read is a new image.
  ASSERT_TRUE(recorder_.waitFor([&] {
    const auto& f = recorder_.frames;
    return f.size() >= 2 && f.back() == f[f.size() - 2];
  }));
  source->stop();
  ASSERT_TRUE(waitClosed());
  std::lock_guard lock(recorder_.mutex);
  const auto& final = recorder_.diagnostics.back();
  EXPECT_EQ(final.replayed, 1u);  // the refresh, nothing else
  EXPECT_EQ(final.idle, 1u);
  EXPECT_EQ(final.forwarded, recorder_.frames.size());
  EXPECT_EQ(recorder_.colours.back(), 0x3050A0u);
  for (std::size_t i = 1; i < recorder_.times.size(); ++i) EXPECT_LT(recorder_.times[i - 1], recorder_.times[i]);
}

// Drawings on a still screen wake the source between its ticks: each goes out, in order, and
// frames stay at least a frame interval apart even though a wake reads off the tick grid.
TEST_F(MacApprovedScreenSourceX11Test, DrawingsOnAStillScreenGoOutInOrderAFrameIntervalApart) {
  client_->fill(0, 0, 1920, 1080, 0x101010);
  MacApprovedScreenSource::Options options;
  options.idleSettle = 0ms;
  options.idleInterval = std::chrono::hours(1);
  auto source = makeSource(options);
  const auto begin = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  ASSERT_TRUE(start(*source, std::nullopt, 20));
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.frames.size() >= 1; }));
  const std::vector<std::uint32_t> drawn{0x3050A0, 0xA05030, 0x30A050, 0x5030A0, 0xA0A030};
  for (const std::uint32_t colour : drawn) {
    client_->fill(0, 0, 400, 400, colour);
    ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.colours.back() == colour; })) << std::hex << colour;
  }
  source->stop();
  ASSERT_TRUE(waitClosed());
  std::lock_guard lock(recorder_.mutex);
  std::vector<std::uint32_t> seen;
  for (const std::uint32_t colour : recorder_.colours)
    if (seen.empty() || seen.back() != colour) seen.push_back(colour);
  seen.erase(seen.begin());  // the background
  EXPECT_EQ(seen, drawn);
  EXPECT_EQ(recorder_.diagnostics.back().replayed, 0u);
  // Never more frames than frame intervals elapsed: the i-th comes no earlier than i intervals in.
  for (std::size_t i = 0; i < recorder_.times.size(); ++i) {
    EXPECT_GE(recorder_.times[i], begin + i * std::chrono::microseconds(50'000)) << "frame " << i;
    if (i > 0) {
      EXPECT_LT(recorder_.times[i - 1], recorder_.times[i]) << "frame " << i;
    }
  }
}

// Replays of a still screen keep at least their interval apart, counted from the time each frame
// carries, whatever the frame rate; a late machine only spreads them further.
TEST_F(MacApprovedScreenSourceX11Test, IdleReplaysKeepTheirInterval) {
  struct Case {
    std::uint8_t fps;
    std::chrono::milliseconds interval;
  };
  for (const Case c : {Case{60, 120ms}, Case{20, 10ms}}) {
    SCOPED_TRACE(static_cast<int>(c.fps));
    Recorder recorder;
    MacApprovedScreenSource::Options options;
    options.idleSettle = 0ms;
    options.idleInterval = c.interval;
    auto source = makeSource(options, &recorder);
    ASSERT_TRUE(start(*source, std::nullopt, c.fps, &recorder));
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.frames.size() >= 5; }));
    source->stop();
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.diagnostics.empty() && recorder.diagnostics.back().closed; }));
    std::lock_guard lock(recorder.mutex);
    for (std::size_t i = 1; i < recorder.times.size(); ++i) {
      EXPECT_EQ(recorder.frames[i], recorder.frames[0]) << "frame " << i;
      EXPECT_GE(recorder.times[i] - recorder.times[i - 1], c.interval) << "frame " << i;
    }
    EXPECT_EQ(recorder.diagnostics.back().replayed, recorder.frames.size() - 1);
  }
}

TEST_F(MacApprovedScreenSourceX11Test, ASecondMonitorCapturesItsOwnRegion) {
  client_->fill(0, 0, 1920, 1080, 0x000000);
  ASSERT_TRUE(client_->defineMonitor("velmora-side", 1200, 100, 640, 480, false));
  client_->fillQuadrants(1200, 100, 640, 480, kQuadrants);
  auto connection = X11Connection::open(server_->display());
  ASSERT_TRUE(connection);
  auto monitors = (*connection)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);

  auto source = makeSource();
  auto info = start(*source, (*monitors)[1].id, 30);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (MacScreenSourceInfo{(*monitors)[1].id, 640, 480, 1, 2, X11Rect{1200, 100, 640, 480}}));
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.frames.empty(); }));
  source->stop();
  std::lock_guard lock(recorder_.mutex);
  const auto& frame = *recorder_.first;
  ASSERT_EQ(frame.width(), 640);
  ASSERT_EQ(frame.height(), 480);
  EXPECT_EQ(frame.rgb(0, 0), kQuadrants[0]);
  EXPECT_EQ(frame.rgb(639, 0), kQuadrants[1]);
  EXPECT_EQ(frame.rgb(0, 479), kQuadrants[2]);
  EXPECT_EQ(frame.rgb(639, 479), kQuadrants[3]);
}

// A screen change that moves, resizes or removes the captured display ends the capture at once
// (its reads would fail, or show what the viewer was not told of, on every tick); a change
// elsewhere is looked at and capture goes on.
TEST_F(MacApprovedScreenSourceX11Test, AScreenChangeUnderTheCapturedDisplayEndsTheCapture) {
  struct Row {
    const char* name;
    bool side;  // the side monitor is captured, otherwise the main display
    std::function<bool(X11TestClient&)> change;
    bool ends;
  };
  const auto removeSide = [](X11TestClient& c) {
    c.deleteMonitor("velmora-side");
    return true;
  };
  const std::vector<Row> rows{
      {"another monitor goes", false, removeSide, false},
      {"the captured monitor moves", true,
       [](X11TestClient& c) {
         c.deleteMonitor("velmora-side");
         return c.defineMonitor("velmora-side", 1000, 300, 640, 480, false);
       },
       true},
      {"the captured monitor goes", true, removeSide, true},
      // Last: the server keeps its smaller screen.
      {"the screen shrinks under it", false, [](X11TestClient& c) { return c.resizeScreen(1280, 720); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(client_->defineMonitor("velmora-side", 1200, 100, 640, 480, false));
    auto connection = X11Connection::open(server_->display());
    ASSERT_TRUE(connection);
    auto monitors = (*connection)->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);

    Recorder r;
    MacApprovedScreenSource::Options options;
    options.permissionInterval = 100ms;
    auto source = makeSource(options, &r);
    ASSERT_TRUE(start(*source, (*monitors)[row.side ? 1 : 0].id, 30, &r));
    ASSERT_TRUE(r.waitFor([&] { return r.frames.size() >= 2; }));
    std::size_t reports = 0;
    {
      std::lock_guard lock(r.mutex);
      reports = r.diagnostics.size();
    }
    ASSERT_TRUE(row.change(*client_));
    if (row.ends) {
      ASSERT_TRUE(r.waitFor([&] { return !r.failures.empty(); })) << "the capture froze";
      std::lock_guard lock(r.mutex);
      EXPECT_EQ(r.failures, std::vector{KeloIncomingFailure::transportFailed});
      ASSERT_FALSE(r.diagnostics.empty());
      EXPECT_TRUE(r.diagnostics.back().closed);
    } else {
      // Two watch rounds after the change, both of which looked at the displays.
      ASSERT_TRUE(r.waitFor([&] { return r.diagnostics.size() >= reports + 2; }));
      client_->fill(0, 0, 200, 200, 0x405060);
      const std::size_t frames = frameCountOf(r);
      EXPECT_TRUE(r.waitFor([&] { return r.frames.size() > frames; }));
      std::lock_guard lock(r.mutex);
      EXPECT_TRUE(r.failures.empty());
    }
    source->stop();
    EXPECT_TRUE(r.waitFor([&] { return !r.diagnostics.empty() && r.diagnostics.back().closed; }));
    client_->deleteMonitor("velmora-side");
  }
}

TEST_F(MacApprovedScreenSourceX11Test, RefusedStartsLeaveTheSourceNew) {
  auto source = makeSource();
  EXPECT_EQ(start(*source, std::nullopt, 25).error(), KeloIncomingFailure::permissionDenied);
  valid_ = false;
  EXPECT_EQ(start(*source, std::nullopt, 30).error(), KeloIncomingFailure::permissionDenied);
  valid_ = true;
  EXPECT_TRUE(recorder_.failures.empty());
  ASSERT_TRUE(start(*source, std::nullopt, 30));  // still new: this start runs
  // A second start does not disturb the running capture.
  EXPECT_EQ(start(*source, std::nullopt, 30).error(), KeloIncomingFailure::permissionDenied);
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.frames.size() >= 3; }));
  EXPECT_TRUE(recorder_.failures.empty());
}

TEST_F(MacApprovedScreenSourceX11Test, AnUnknownDisplayEndsTheSource) {
  auto source = makeSource();
  EXPECT_EQ(start(*source, 12345u, 30).error(), KeloIncomingFailure::transportFailed);
  std::lock_guard lock(recorder_.mutex);
  EXPECT_EQ(recorder_.failures, std::vector{KeloIncomingFailure::transportFailed});
  EXPECT_EQ(recorder_.order, (std::vector<std::string>{"failure", "start"}));
  ASSERT_FALSE(recorder_.diagnostics.empty());
  EXPECT_TRUE(recorder_.diagnostics.back().closed);
}

TEST_F(MacApprovedScreenSourceX11Test, ARevokedPermitEndsCapture) {
  auto source = makeSource();
  ASSERT_TRUE(start(*source, std::nullopt, 30));
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.frames.size() >= 3; }));
  recorder_.revoked = true;
  valid_ = false;
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.failures.empty(); }));
  ASSERT_TRUE(waitClosed());
  std::lock_guard lock(recorder_.mutex);
  EXPECT_EQ(recorder_.failures, std::vector{KeloIncomingFailure::permissionDenied});
  EXPECT_LE(recorder_.lateFrames, 1);  // at most one already past its check
  EXPECT_EQ(recorder_.diagnostics.back().revoked, 1u);
}

TEST_F(MacApprovedScreenSourceX11Test, AVanishedServerEndsCaptureAndNothingElse) {
  auto source = makeSource();
  ASSERT_TRUE(start(*source, std::nullopt, 60));
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.frames.size() >= 3; }));
  client_.reset();
  server_.reset();  // the process survives writes to the closed connection
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.failures.empty(); }));
  std::lock_guard lock(recorder_.mutex);
  ASSERT_EQ(recorder_.failures.size(), 1u);
  // Whichever read notices first: the next frame, or the screen-access check of an idle one.
  EXPECT_TRUE(recorder_.failures[0] == KeloIncomingFailure::transportFailed ||
              recorder_.failures[0] == KeloIncomingFailure::permissionDenied);
}

TEST_F(MacApprovedScreenSourceX11Test, LostScreenAccessEndsAnIdleCapture) {
  std::atomic<bool> access = true;
  MacApprovedScreenSource::Options options;
  options.preflight = [&access] { return access.load(); };
  auto source = makeSource(options);
  ASSERT_TRUE(start(*source, std::nullopt, 30));
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.frames.size() >= 3; }));
  access = false;  // the screen is unchanged: the next idle sample checks access
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.failures.empty(); }));
  std::lock_guard lock(recorder_.mutex);
  EXPECT_EQ(recorder_.failures, std::vector{KeloIncomingFailure::permissionDenied});
}

TEST_F(MacApprovedScreenSourceX11Test, PermissionWatchReportsCountersWhileCapturing) {
  MacApprovedScreenSource::Options options;
  options.permissionInterval = 50ms;
  auto source = makeSource(options);
  ASSERT_TRUE(start(*source, std::nullopt, 20));
  ASSERT_TRUE(recorder_.waitFor([&] { return recorder_.diagnostics.size() >= 2; }));
  source->stop();
  ASSERT_TRUE(waitClosed());
  std::lock_guard lock(recorder_.mutex);
  EXPECT_TRUE(recorder_.failures.empty());  // stop reports no failure
  const std::size_t closedCount = std::count_if(recorder_.diagnostics.begin(), recorder_.diagnostics.end(),
                                                [](const auto& d) { return d.closed; });
  EXPECT_EQ(closedCount, 1u);
}

TEST_F(MacApprovedScreenSourceX11Test, CapturedFramesReachTheEncoderAndTheFirstUnitIsAKeyframe) {
  auto connection = X11Connection::open(server_->display());
  ASSERT_TRUE(connection);
  auto catalog = MacHostDisplays::snapshot(**connection);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->count(), 1u);
  const auto& display = catalog->displays().front();
  EXPECT_TRUE(display.isMain);
  const auto plan = AppleHostVideoPlan::make(display.width, display.height, 1280, 720,
                                             *PSCViewerOptions::make(0, 30, 2, 0, 8));
  ASSERT_TRUE(plan);

  std::mutex mutex;
  std::vector<PSCVideoAccessUnit> units;
  auto pipeline = AppleHostVideoPipeline::create(
      *plan, [] { return true; },
      [&](PSCVideoAccessUnit unit, std::uint64_t) {
        std::lock_guard lock(mutex);
        units.push_back(std::move(unit));
      },
      [](AppleVideoEncoderError) { ADD_FAILURE() << "encoder failed"; });
  std::atomic<int> submitted = 0;
  auto source = MacApprovedScreenSource::make(
      MacHostPermit{[] { return true; }, nullptr, false, 7},
      [&](std::shared_ptr<const ScreenImage> frame, std::chrono::microseconds time, std::uint64_t timestamp) {
        pipeline->submit(MacHostDisplays::pixelBuffer(std::move(frame)), time.count(), timestamp);
        ++submitted;
      },
      nullptr, nullptr, [&] {
        MacApprovedScreenSource::Options options;
        options.display = server_->display();
        return options;
      }());
  ASSERT_TRUE(start(*source, display.id, 30));
  // Each change is followed by a captured frame before the next one.
  for (int i = 0; i < 10; ++i) {
    const int before = submitted;
    client_->fill(0, 0, 300, 300, 0x102030 * static_cast<std::uint32_t>(i + 1));
    EXPECT_TRUE(test::eventually([&] { return submitted > before; }, 10s)) << "change " << i;
  }
  EXPECT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return units.size() >= 5;
      },
      20s));
  source->stop();
  pipeline->stop();
  std::lock_guard lock(mutex);
  ASSERT_GE(units.size(), 5u);
  EXPECT_TRUE(units.front().keyframe);
  EXPECT_EQ(units.front().annexB.at(3), 1);  // Annex B start code
  EXPECT_GT(submitted.load(), 0);
  for (std::size_t i = 1; i < units.size(); ++i) EXPECT_LT(units[i - 1].captureTimestamp, units[i].captureTimestamp);
}

}  // namespace
}  // namespace velmora
