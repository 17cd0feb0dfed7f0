/*
 * Collects timed spans for each frame and stage while a log object is alive, then turns a chosen
 * set of frames into benchmark counters. Constructing the log installs it as the recorder, and
 * record files each span under its frame number. decodedBetween copies out the frames of a
 * measured interval under the same mutex, so report works on that copy without locking.
 */
#pragma once

// The media stages' own reports, gathered per frame, and their percentiles: each stage's time,
// the waits between one stage's end and the next one's start, and the whole road.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KeloMacCore/Platform/MediaStageTrace.hpp"

namespace velmora::bench {

class MediaStageLog final : public MediaStageRecorder {
 public:
  using Span = std::pair<TimePoint, TimePoint>;
  using Frame = std::array<std::optional<Span>, mediaStageCount>;

  MediaStageLog() { MediaStageRecorder::install(this); }
  // Installs nullptr whichever log was installed last, so the lifetimes of two logs must not
  // overlap.
  ~MediaStageLog() override { MediaStageRecorder::install(nullptr); }
  MediaStageLog(const MediaStageLog&) = delete;
  MediaStageLog& operator=(const MediaStageLog&) = delete;

  void record(MediaStage stage, std::uint64_t frame, TimePoint begin, TimePoint end) override {
    std::lock_guard guard(mutex_);
    auto& slot = frames_[frame][static_cast<std::size_t>(stage)];
    // The first report of a stage wins; a repeat for the same frame leaves the stored span as it
    // was.
    if (!slot) slot = Span{begin, end};
  }

  // Frames whose decode ended inside [begin, end).
  std::vector<Frame> decodedBetween(TimePoint begin, TimePoint end) const {
    std::lock_guard guard(mutex_);
    std::vector<Frame> out;
    for (const auto& [key, frame] : frames_) {
      const auto& decoded = frame[static_cast<std::size_t>(MediaStage::decode)];
      // The half-open range keeps a frame that ends exactly on a boundary from counting in two
      // adjoining intervals.
      if (decoded && decoded->second >= begin && decoded->second < end) out.push_back(frame);
    }
    return out;
  }

  // Indexed by the numeric value of MediaStage, so the order here must follow the enum.
  static constexpr std::array<const char*, mediaStageCount> names = {
      "capture", "conversion", "encode", "seal_send", "receive_open", "decode"};

  static double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Takes a sorted sample without interpolating: of 10 values, p 0.50 picks index 5 and p 0.95
    // index 9. The min keeps p = 1 inside the vector.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
  }

  // stage_<name>_p50_ms / _p95_ms for every stage, wait_<a>_to_<b>_p50_ms / _p95_ms between
  // consecutive stages, and screen_read_to_decoded (the capture stage's start to the decode's
  // end) for frames that passed every stage.
  static void report(benchmark::State& state, const std::vector<Frame>& frames) {
    auto ms = [](TimePoint a, TimePoint b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::array<std::vector<double>, mediaStageCount> stages;
    std::array<std::vector<double>, mediaStageCount - 1> waits;
    std::vector<double> whole;
    for (const auto& frame : frames) {
      for (int i = 0; i < mediaStageCount; ++i)
        if (frame[i]) stages[i].push_back(ms(frame[i]->first, frame[i]->second));
      // Negative when the next stage began before this one ended.
      for (int i = 0; i + 1 < mediaStageCount; ++i)
        if (frame[i] && frame[i + 1]) waits[i].push_back(ms(frame[i]->second, frame[i + 1]->first));
      if (std::all_of(frame.begin(), frame.end(), [](const auto& s) { return s.has_value(); }))
        whole.push_back(ms(frame.front()->first, frame.back()->second));
    }
    // A stage without samples reports 0, which looks the same as a measured zero.
    for (int i = 0; i < mediaStageCount; ++i) {
      state.counters[std::string("stage_") + names[i] + "_p50_ms"] = percentile(stages[i], 0.50);
      state.counters[std::string("stage_") + names[i] + "_p95_ms"] = percentile(stages[i], 0.95);
    }
    for (int i = 0; i + 1 < mediaStageCount; ++i) {
      const std::string name = std::string("wait_") + names[i] + "_to_" + names[i + 1];
      state.counters[name + "_p50_ms"] = percentile(waits[i], 0.50);
      state.counters[name + "_p95_ms"] = percentile(waits[i], 0.95);
    }
    state.counters["screen_read_to_decoded_p50_ms"] = percentile(whole, 0.50);
    state.counters["screen_read_to_decoded_p95_ms"] = percentile(whole, 0.95);
    // Counts complete frames only; the stage and wait figures may draw on more.
    state.counters["staged_frames"] = static_cast<double>(whole.size());
  }

 private:
  mutable std::mutex mutex_;
  // Entries are never erased, so it grows with each new frame number.
  std::map<std::uint64_t, Frame> frames_;
};

}  // namespace velmora::bench
