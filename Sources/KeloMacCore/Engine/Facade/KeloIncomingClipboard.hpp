#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "KeloMacCore/Engine/Facade/KeloIncoming.hpp"
#include "KeloMacCore/Wire/PSCClipboardContent.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

class KeloIncomingClipboardSession;

// The text and image clipboard of one approved incoming session, as this computer's user sends
// and applies it: the session the engine hands over through the approval's clipboard selection,
// and the few things the application does with it. Any thread; nothing here touches this
// computer's clipboard.
class KeloIncomingClipboard {
 public:
  // Content the viewer sent, held until the local user applies it, a newer message arrives or
  // 30 s pass.
  class Received {
   public:
    struct Held;
    explicit Received(std::shared_ptr<const Held> held) : held_(std::move(held)) {}
    const Held& held() const { return *held_; }

   private:
    std::shared_ptr<const Held> held_;
  };
  // Writes the content where the user wants it; its error reaches the caller.
  using Submit = std::function<std::expected<void, PSCDataError>(const PSCClipboardContent&)>;

  explicit KeloIncomingClipboard(std::shared_ptr<KeloIncomingClipboardSession> session);

  // Two values of the same session are the same.
  bool operator==(const KeloIncomingClipboard& other) const { return session_ == other.session_; }
  bool valid() const { return session_ != nullptr; }

  // The request the session was approved for.
  KeloIncomingPrompt prompt() const;
  // The grant holds and the session still serves its connection.
  bool available() const;
  // The content held now, if it is still current; content past its 30 s is dropped here.
  std::optional<Received> received() const;
  // Hands `received` to `submit` once, while it is still the current content; `stale` otherwise,
  // and for a second time. Used up even when `submit` fails.
  std::expected<void, PSCDataError> apply(const Received& received, const Submit& submit) const;
  // False when refused (too large, a send in flight, sharing ended): the completion is then never
  // called; otherwise it is called once, on another thread, with whether the content went out.
  bool send(const PSCClipboardContent& content, std::function<void(bool)> completion) const;
  // Ends clipboard sharing for the session's connection.
  void stop() const;

 private:
  std::shared_ptr<KeloIncomingClipboardSession> session_;
};

}  // namespace velmora
