#pragma once

#include <functional>
#include <memory>

#include "KeloMacCore/Admission/KeloIncomingPrompt.hpp"

namespace velmora {

class KeloIncomingClipboardSession;

// What the approval dialog hands over for clipboard sharing: the approved prompt and the callback
// that receives the live clipboard session (nothing once exchange ends). The callback runs on
// whatever thread triggered it; its receiver hops to its own.
class KeloIncomingClipboardSelection {
 public:
  using Update = std::function<void(std::shared_ptr<KeloIncomingClipboardSession>)>;

  KeloIncomingClipboardSelection(const KeloIncomingPrompt& prompt, Update onSession)
      : prompt_(prompt), update_(std::move(onSession)) {}

  const KeloIncomingPrompt& prompt() const { return prompt_; }
  const Update& update() const { return update_; }

 private:
  KeloIncomingPrompt prompt_;
  Update update_;
};

}  // namespace velmora
