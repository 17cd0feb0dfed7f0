#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/MainQueue.hpp"

namespace velmora {

// Keychain work off the dispatch pool and off the main thread: a thread of its own runs it, one
// piece at a time in the order given, and each caller hears back on its own queue or on the main
// queue. Every keychain client of the application (device identity, host passwords, saved peer
// passwords) goes through one worker, so their pieces wait for each other instead of meeting the
// no-prompt guard busy. The Secret Service calls a piece makes
// there are cancelled at its deadline (counted from when it was given), and the caller then gets
// its `unanswered` result; a piece still waiting by then never runs. A piece answered that way
// may still have taken effect, as with any request that timed out. Work must not throw.
class KeychainWorker {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{10'000};

  explicit KeychainWorker(std::chrono::milliseconds timeout = defaultTimeout);
  // Cancels the running piece, drops the waiting ones unanswered and joins the thread.
  ~KeychainWorker();
  KeychainWorker(const KeychainWorker&) = delete;
  KeychainWorker& operator=(const KeychainWorker&) = delete;

  // Runs `work` on the keychain thread; `completion` runs once on `queue` with its result, or
  // with `unanswered` when the deadline passed first.
  template <class R>
  void run(const DispatchQueue& queue, std::move_only_function<R()> work, R unanswered,
           std::move_only_function<void(R)> completion) {
    runPosting<R>([queue](Answer answer) { queue.async(std::move(answer)); }, std::move(work),
                  std::move(unanswered), std::move(completion));
  }

  // The same, with `completion` run on `main`, which must outlive the worker.
  template <class R>
  void run(MainQueue& main, std::move_only_function<R()> work, R unanswered,
           std::move_only_function<void(R)> completion) {
    runPosting<R>([&main](Answer answer) { main.post(std::move(answer)); }, std::move(work), std::move(unanswered),
                  std::move(completion));
  }

 private:
  using Answer = std::move_only_function<void()>;

  template <class R, class Post>
  void runPosting(Post post, std::move_only_function<R()> work, R unanswered,
                  std::move_only_function<void(R)> completion) {
    auto reply = std::make_shared<std::move_only_function<void(R)>>(std::move(completion));
    auto answer = [post, reply](R value) {
      post([reply, value = std::move(value)]() mutable { (*reply)(std::move(value)); });
    };
    submit(
        [work = std::move(work), answer]() mutable -> Answer {
          return [answer, value = work()]() mutable { answer(std::move(value)); };
        },
        [answer, unanswered = std::move(unanswered)]() mutable { answer(std::move(unanswered)); });
  }

  void submit(std::move_only_function<Answer()> work, Answer unanswered);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
