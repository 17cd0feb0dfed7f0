#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"
#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"

namespace velmora {

class KeloIncomingAuthorization;
class WebE2ECipher;

// The media object an approved browser request holds; stop() ends it without a failure and may
// be called from any queue.
class AppleWebHostResource {
 public:
  virtual ~AppleWebHostResource() = default;
  virtual void stop() = 0;
};

// What the media channel of one approved browser request is started with.
struct AppleWebMediaRequest {
  std::shared_ptr<KeloIncomingAuthorization> permit;
  std::string requestID;
  std::string token;                     // the session token; secret
  std::shared_ptr<WebE2ECipher> cipher;  // present when frames are sealed
  std::string bridgeHost;                // the host of the gateway that delivered the request
};

// Starts the media channel of one request; both callbacks may run on any queue.
using AppleWebPrepare = std::function<std::shared_ptr<AppleWebHostResource>(
    AppleWebMediaRequest request, std::function<void(KeloIncomingActivity)> onActivity,
    std::function<void(KeloIncomingFailure)> onFailure)>;

}  // namespace velmora
