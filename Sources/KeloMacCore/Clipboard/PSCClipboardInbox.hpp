#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// The viewer's validation of clipboard messages from the host: one at a time, in arrival order,
// off the engine's queue (a PNG is fully decoded). Holds one waiting message; a newer one replaces
// it and the replaced completion never runs.
class PSCClipboardInbox : public std::enable_shared_from_this<PSCClipboardInbox> {
 public:
  using Result = std::expected<PSCClipboardWire::Content, PSCDataError>;
  using Completion = std::function<void(Result)>;
  using Validate = std::function<Result(ByteView)>;

  static constexpr std::string_view queueLabel = "velmora.apple.clipboard.validation";
  // Header and the largest PNG.
  static constexpr std::size_t maximumMessage = PSCClipboardWire::headerSize + PSCClipboardWire::maxPNG;

  static std::shared_ptr<PSCClipboardInbox> make(Validate validate = {});

  // Completions run on the inbox's queue, or at once on the caller's thread for an oversized message.
  void submit(Bytes message, Completion completion);
  // Drops the waiting message without calling its completion.
  void clearPending();

  PSCClipboardInbox(DispatchQueue queue, Validate validate);

 private:
  void drain();

  DispatchQueue queue_;
  Validate validate_;
  std::mutex lock_;
  std::optional<std::pair<Bytes, Completion>> pending_;
  bool draining_ = false;
};

}  // namespace velmora
