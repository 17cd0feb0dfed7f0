#pragma once

// For owners of sockets and other asio objects that must run on a queue's strand.
// A standard header first: asio chooses its allocation functions from the standard library's
// configuration, and every translation unit must choose the same ones.
#include <cstddef>

#include <functional>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

namespace dispatch_detail {

// Marks the pool's thread busy for the runtime's stall watch while a strand's work runs; only the
// outermost run on a thread counts.
class WatchedRun {
 public:
  WatchedRun();
  ~WatchedRun();
  WatchedRun(const WatchedRun&) = delete;
  WatchedRun& operator=(const WatchedRun&) = delete;

 private:
  bool counted_;
};

// Queues a strand's turn on the pool's run queue, which the pool's threads take before they look
// at the reactor again.
void submit(std::move_only_function<void()> turn);

// True on the pool's own threads, where a strand's turn that may block runs at once, as it would
// on any thread inside an io_context.
bool onPoolThread() noexcept;

}  // namespace dispatch_detail

// The pool's context executor, as strands see it: a strand's turns on the pool go through the
// pool's run queue, not the context's, and everything a strand runs there (queue items, timer
// handlers, socket completions) is counted by the stall watch, so that a thread held in any of
// them never looks idle. A lane's strands run on their lane's context and are not watched.
template <class Inner>
class WatchedExecutor {
 public:
  WatchedExecutor(Inner inner, bool watched) noexcept : inner_(std::move(inner)), watched_(watched) {}

  template <class Property>
  auto query(const Property& property) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const noexcept
      -> WatchedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner_, property), watched_};
  }

  template <class Property>
  auto prefer(const Property& property) const noexcept
      -> WatchedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {asio::prefer(inner_, property), watched_};
  }

  template <class Function>
  void execute(Function&& function) const {
    if (!watched_) {
      asio::execution::execute(inner_, std::forward<Function>(function));
      return;
    }
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never &&
        dispatch_detail::onPoolThread()) {
      dispatch_detail::WatchedRun running;
      std::forward<Function>(function)();
      return;
    }
    dispatch_detail::submit([function = std::decay_t<Function>(std::forward<Function>(function))]() mutable {
      dispatch_detail::WatchedRun running;
      std::move(function)();
    });
  }

  friend bool operator==(const WatchedExecutor& a, const WatchedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.watched_ == b.watched_;
  }
  friend bool operator!=(const WatchedExecutor& a, const WatchedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  bool watched_;
};

using DispatchStrand = asio::strand<WatchedExecutor<asio::io_context::executor_type>>;

// The shared io_context (its thread pool is started on first use).
asio::io_context& dispatchIoContext();

// The queue's strand; copies of a strand serialise with the original.
DispatchStrand dispatchStrand(const DispatchQueue& queue);

}  // namespace velmora
