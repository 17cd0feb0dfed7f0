#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmora {

class X11Connection;

// The display this machine hosts, held for as long as it hosts: one connection, opened at once
// and reopened when it breaks, and one thread of its own on which every blocking request the host
// makes before a session runs, so that no queue ever waits on the X server. Holding the connection
// also keeps a server that resets whenever its last client leaves (Xvfb without -noreset) from
// resetting under a session that is being admitted.
class X11HostDisplay {
 public:
  // What work sees of the held connection; valid only while the work runs.
  class Link {
   public:
    virtual ~Link() = default;
    // The held connection, opened again first if it broke; null when the display cannot be opened.
    virtual std::shared_ptr<X11Connection> connection() = 0;
    // Drops the held connection and opens a new one (a probe that failed on a connection that
    // broke under it asks again on a fresh one).
    virtual std::shared_ptr<X11Connection> reconnect() = 0;

    // Asks `question` of the held connection (null when the display cannot be opened) and, when
    // the answer is no because that connection broke under it, once more of a fresh one: a broken
    // connection says nothing about the display.
    template <class Question>
    auto ask(Question question) {
      auto held = connection();
      auto answer = question(held);
      if (!answer && broken(held)) answer = question(reconnect());
      return answer;
    }

   private:
    static bool broken(const std::shared_ptr<X11Connection>& connection);
  };
  using Work = std::function<void(Link&)>;

  static constexpr std::string_view threadName = "velmora-x11";
  // How long the end waits for the work given to finish, then again once the connection was
  // broken under it; a server that stopped answering holds an exit up by no more than both.
  static constexpr std::chrono::milliseconds finishLimit{1000};
  static constexpr std::chrono::milliseconds interruptLimit{1000};

  // An empty name means $DISPLAY. Returns at once; the connection opens on the display's thread.
  static std::shared_ptr<X11HostDisplay> open(std::string display);
  // The thread finishes the work it was given, closes the connection and ends before this
  // returns. Work that outlasts `finishLimit` has its connection broken under it; a thread that
  // still has not ended `interruptLimit` later (stuck opening a display) is left to end alone.
  // Dropped by the display's own work, the handle cannot wait and the thread ends after it.
  ~X11HostDisplay();
  X11HostDisplay(const X11HostDisplay&) = delete;
  X11HostDisplay& operator=(const X11HostDisplay&) = delete;

  const std::string& display() const;

  // Runs `work` on the display's thread, one piece at a time in the order given. The work reports
  // through its own callbacks and hops to its owner's queue itself.
  void perform(Work work);

  struct Shared;

 private:
  X11HostDisplay(std::shared_ptr<Shared> shared, std::thread thread);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace velmora
