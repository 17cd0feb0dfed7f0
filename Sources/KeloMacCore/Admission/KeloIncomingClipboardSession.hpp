#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "KeloMacCore/Admission/KeloIncomingPrompt.hpp"
#include "KeloMacCore/Clipboard/PSCClipboardHostService.hpp"

namespace velmora {

class KeloIncomingClipboardGrant;

// What the clipboard panel works with for one approved session. Holds the grant and the service
// weakly: a finished session keeps nothing alive.
class KeloIncomingClipboardSession : public std::enable_shared_from_this<KeloIncomingClipboardSession> {
 public:
  class Snapshot {
   public:
    std::weak_ptr<const KeloIncomingClipboardSession> owner;
    std::shared_ptr<const PSCClipboardHostService::Snapshot> value;
    std::string description() const { return "Snapshot(content: <redacted>)"; }
  };

  KeloIncomingClipboardSession(const KeloIncomingPrompt& prompt, std::weak_ptr<KeloIncomingClipboardGrant> grant,
                               std::weak_ptr<PSCClipboardHostService> service);

  const KeloIncomingPrompt& prompt() const { return prompt_; }
  bool available() const;
  bool send(const PSCClipboardWire::Content& content, std::function<void(bool)> completion);
  std::optional<Snapshot> receivedSnapshot();
  std::expected<void, PSCDataError> consume(const Snapshot& snapshot, const PSCClipboardHostService::Submit& submit);
  // Switches clipboard sharing off for the running session.
  void revoke();

  std::string description() const;

 private:
  std::shared_ptr<PSCClipboardHostService> usableService() const;

  const KeloIncomingPrompt prompt_;
  const std::weak_ptr<KeloIncomingClipboardGrant> grant_;
  const std::weak_ptr<PSCClipboardHostService> service_;
};

}  // namespace velmora
