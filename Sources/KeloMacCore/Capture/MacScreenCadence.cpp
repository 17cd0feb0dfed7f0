/*
 * Decides for every capture sample whether a frame goes out, and keeps the last complete image so
 * that idle samples can repeat it. The checks run in a fixed order under one mutex: closed,
 * authorization, validity, status, time, then image. Once authorization fails or the record is
 * closed, each later sample is answered with closed and changes no counter.
 */
#include "KeloMacCore/Capture/MacScreenCadence.hpp"

namespace velmora {

void MacScreenCadence::clearLocked() {
  if (image_) ++counters_.cleared;
  image_.reset();
  counters_.cached = 0;
}

MacScreenCadence::Outcome MacScreenCadence::classify(const MacScreenSample& sample, bool authorized) {
  std::lock_guard lock(mutex_);
  if (counters_.closed) return {Result::closed, nullptr};
  if (!authorized) {
    ++counters_.revoked;
    clearLocked();
    counters_.closed = true;
    return {Result::revoked, nullptr};
  }
  if (!sample.valid || !sample.status) {
    ++counters_.invalid;
    clearLocked();
    return {};
  }
  const bool complete = *sample.status == MacScreenFrameStatus::complete;
  const bool idle = *sample.status == MacScreenFrameStatus::idle;
  if (!complete && !idle) {
    clearLocked();
    return {};
  }
  ++(complete ? counters_.complete : counters_.idle);
  if (!sample.presentationTime) {
    ++counters_.invalid;
    clearLocked();
    return {};
  }
  // An equal time is refused too: after a frame at 100, another at 100 is dropped. The kept image
  // goes with it, so idle samples count as missing until the next complete one is accepted.
  if (lastTime_ && *sample.presentationTime <= *lastTime_) {
    ++counters_.nonMonotonic;
    clearLocked();
    return {};
  }
  std::shared_ptr<const ScreenImage> frame;
  if (idle) {
    if (!image_) {
      ++counters_.missing;
      return {};
    }
    ++counters_.replayed;
    frame = image_;
  } else {
    if (!sample.image || !sample.dataReady) {
      ++counters_.invalid;
      clearLocked();
      return {};
    }
    image_ = sample.image;
    counters_.cached = 1;
    frame = image_;
  }
  lastTime_ = sample.presentationTime;
  ++counters_.forwarded;
  return {Result::forward, std::move(frame)};
}

MacScreenCadenceSnapshot MacScreenCadence::snapshot() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

MacScreenCadenceSnapshot MacScreenCadence::close() {
  std::lock_guard lock(mutex_);
  clearLocked();
  counters_.closed = true;
  return counters_;
}

}  // namespace velmora
