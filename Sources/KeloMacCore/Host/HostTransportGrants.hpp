#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// The seams between the host transport and the folder and clipboard rights of its session. The
// file and clipboard issues provide the real accesses and services; each member may be called
// from any thread and takes its own locks.

// One outgoing service message and the completion the service waits for before the next.
using HostServiceSender = std::function<void(Bytes message, std::function<void(bool delivered)> completion)>;

class HostTransportFileService {
 public:
  enum class Admission {
    taken,    // queued for the service; `onConsumed` follows once it left the inbox
    busy,     // no room now; earlier work will call its `onConsumed`
    refused,  // the message can never be taken (size, closed gate, withdrawn folder)
  };
  virtual ~HostTransportFileService() = default;
  virtual Admission receive(Bytes message, std::function<void()> onConsumed) = 0;
  // Closes the gate, cancels every job and stops the service.
  virtual void revoke() = 0;
};

class HostTransportFileAccess {
 public:
  virtual ~HostTransportFileAccess() = default;
  // One-shot claim of the folder grant by the session's own authorization; marks the access claimed.
  virtual bool claim() = 0;
  // Claimed, the grant owned by the session and valid, the shared root still authorized.
  virtual bool valid() = 0;
  // The same for every file message: a look at the root's place made moments ago answers.
  virtual bool stillValid() { return valid(); }
  // At once, under their locks: the grant inactive and the shared root's lease disabled.
  virtual void withdraw() = 0;
  virtual std::expected<std::shared_ptr<HostTransportFileService>, PSCDataError> makeService(
      HostServiceSender sender, std::function<void()> onFailure) = 0;
};

class HostTransportClipboardService {
 public:
  virtual ~HostTransportClipboardService() = default;
  virtual bool active() = 0;
  // The current outgoing send is still wanted: authorized, active and at most 30 s old.
  virtual bool sending() = 0;
  // Newest wins; ignored while inactive.
  virtual void receive(Bytes message) = 0;
  virtual void revoke() = 0;
};

class HostTransportClipboardAccess {
 public:
  // The service, and the clipboard exchange the user interface sees while it is open.
  struct Opened {
    std::shared_ptr<HostTransportClipboardService> service;
    std::shared_ptr<void> session;
  };
  virtual ~HostTransportClipboardAccess() = default;
  virtual bool claim() = 0;
  virtual bool claimed() = 0;
  virtual bool valid() = 0;
  // Revokes the clipboard grant (it forgets its service and session and reports the end).
  virtual void revokeGrant() = 0;
  // Makes the service and activates its session; `busy` when one was made, `denied` otherwise.
  virtual std::expected<Opened, PSCDataError> open(HostServiceSender sender) = 0;
};

}  // namespace velmora
