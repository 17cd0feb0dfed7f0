#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::testing {

// Another desktop application on the same X server, on a connection and a thread of its own: it
// owns the CLIPBOARD selection with the targets a test gives it and answers requests for them,
// or asks the current owner for its targets and their bytes (following incremental transfers).
class X11ClipboardPeer {
 public:
  using Targets = std::vector<std::pair<std::string, Bytes>>;  // X target name, bytes

  static std::unique_ptr<X11ClipboardPeer> connect(const std::string& display, std::string* error = nullptr);
  ~X11ClipboardPeer();
  X11ClipboardPeer(const X11ClipboardPeer&) = delete;
  X11ClipboardPeer& operator=(const X11ClipboardPeer&) = delete;

  // Copies: takes CLIPBOARD with these targets; true once the server names this client the owner.
  // Data larger than one X request is refused to the requestor.
  bool own(Targets targets);

  // What the owner offers, or the bytes of one target; nullopt when it refuses or does not answer
  // within the wait limit. When the owner is this process's Qt application, keep its event loop
  // running until the future is ready. One question at a time.
  std::future<std::optional<std::vector<std::string>>> targets();
  std::future<std::optional<Bytes>> read(const std::string& target);

 private:
  struct Impl;
  explicit X11ClipboardPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
