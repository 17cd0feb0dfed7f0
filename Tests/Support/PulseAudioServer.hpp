#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velmora::testing {

// A private PulseAudio server with only a null sink, on a socket in a temporary directory. Stopped
// and its directory removed on destruction. When it cannot be started, `skipReason` says why.
class PulseAudioServer {
 public:
  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  // For AppleOpusPlayback's server option.
  std::string address() const { return "unix:" + socket_.string(); }

 private:
  bool accepting() const;

  pid_t pid_ = -1;
  std::filesystem::path directory_;
  std::filesystem::path socket_;
  std::string skipReason_;
};

}  // namespace velmora::testing
