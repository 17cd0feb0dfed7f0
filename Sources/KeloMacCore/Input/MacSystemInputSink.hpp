#pragma once

#include <expected>
#include <functional>

#include "KeloMacCore/Input/MacHostInputController.hpp"
#include "KeloMacCore/Platform/X11InputPoster.hpp"

namespace velmora {

// Posts mapped events through XTest. Ordinary events need `authorized` and run inside `perform`
// (the consent locks); text goes pair by pair, each pair re-checked; cleanup releases need only
// `trusted`, so held keys and buttons can still be let go after consent has ended.
class MacSystemInputSink {
 public:
  using Post = std::function<std::expected<void, X11Error>(const X11InputAction&)>;
  using Perform = std::function<bool(const std::function<bool()>& body)>;

  MacSystemInputSink(std::function<bool()> authorized, std::function<bool()> trusted, Post post, Perform perform)
      : authorized_(std::move(authorized)),
        trusted_(std::move(trusted)),
        post_(std::move(post)),
        perform_(std::move(perform)) {}

  std::expected<void, MacHostInputFailure> submit(const MacHostInputEvent& event, bool cleanup);

 private:
  bool run(const std::function<bool()>& body) const { return perform_ ? perform_(body) : body(); }

  std::function<bool()> authorized_;
  std::function<bool()> trusted_;
  Post post_;
  Perform perform_;
};

}  // namespace velmora
