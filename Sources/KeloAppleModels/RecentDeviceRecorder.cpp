/*
 * Holds one requested outgoing session under its generation and session numbers until presented is
 * called with the same pair, then moves it out and writes it to the device book.
 */
#include "KeloAppleModels/RecentDeviceRecorder.hpp"

#include <utility>

#include "KeloAppleModels/SavedDevicesModel.hpp"

namespace velmora {

RecentDeviceRecorder::RecentDeviceRecorder(SavedDevicesModel& devices, Clock now)
    : devices_(devices), now_(std::move(now)) {}

void RecentDeviceRecorder::requested(const std::string& code, std::uint64_t generation, std::uint32_t sessionID,
                                     std::string_view requestedRoute, std::string_view codec) {
  auto address = SavedDeviceAddress::make(devices_.state().gateway, code);
  if (!address) return;
  // Replaces a request still waiting, so just the latest can be recorded. The string views are
  // copied because the record outlives this call.
  pending_ = Pending{std::move(*address), generation, sessionID, std::string(requestedRoute), std::string(codec)};
}

bool RecentDeviceRecorder::presented(std::uint64_t generation, std::uint32_t sessionID) {
  if (!pending_ || pending_->generation != generation || pending_->sessionID != sessionID) return false;
  // Taken before writing: whatever the book answers, this session records once.
  auto record = *std::exchange(pending_, std::nullopt);
  return devices_.recordPresented(record.address, now_(), record.requestedRoute, record.codec);
}

}  // namespace velmora
