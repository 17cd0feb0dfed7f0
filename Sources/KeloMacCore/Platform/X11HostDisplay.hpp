#pragma once

#include <functional>
#include <memory>
#include <string>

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

  // An empty name means $DISPLAY. Returns at once; the connection opens on the display's thread.
  static std::shared_ptr<X11HostDisplay> open(std::string display);
  // Never waits: the thread finishes the work it was given, then closes the connection and ends.
  ~X11HostDisplay();
  X11HostDisplay(const X11HostDisplay&) = delete;
  X11HostDisplay& operator=(const X11HostDisplay&) = delete;

  const std::string& display() const;

  // Runs `work` on the display's thread, one piece at a time in the order given. The work reports
  // through its own callbacks and hops to its owner's queue itself.
  void perform(Work work);

  struct Shared;

 private:
  explicit X11HostDisplay(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
