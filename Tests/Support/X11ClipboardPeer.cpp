/*
 * Acts as a separate X11 client that can own the CLIPBOARD selection or read it from another
 * owner, on its own connection and thread. own(), targets() and read() queue a job and write to a
 * pipe that wakes the thread's poll(); the thread runs the jobs, then handles X events, and
 * results come back through promises. Only the job queue and the stop flag are shared under the
 * mutex; the offered data and the one open question belong to the thread while it runs.
 */
#include "Support/X11ClipboardPeer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Support/Waiter.hpp"

namespace velmora::testing {
namespace {

// xcb hands out replies as malloc'd blocks that the caller frees. A failed request gives null, for
// which unique_ptr does not call the deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* value) {
  return Reply<T>(value, &std::free);
}

}  // namespace

// Stays at one address behind a unique_ptr, because the thread and the queued jobs keep raw
// pointers to it.
struct X11ClipboardPeer::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0;
  xcb_atom_t targetsAtom = 0;
  xcb_atom_t incr = 0;
  xcb_atom_t property = 0;
  // Read end, then write end; -1 means not opened, so the destructor skips it when connect() fails
  // early.
  int wake[2] = {-1, -1};
  std::thread thread;

  std::mutex mutex;  // guards `work` and `stopping`
  std::deque<std::function<void()>> work;
  bool stopping = false;

  // The peer's thread only, from here on.
  std::map<xcb_atom_t, Bytes> offered;
  // Set from the server's answer in own(), and cleared when a SelectionClear reports that the
  // clipboard was taken over.
  bool owning = false;
  // A read in progress. `incremental` turns true when the owner announces an INCR transfer, and
  // `received` then gathers its parts. The deadline is set once in ask(), so it covers the whole
  // transfer rather than each part.
  struct Question {
    xcb_atom_t target = 0;
    bool incremental = false;
    Bytes received;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(std::optional<Bytes>)> answer;  // bytes of the property, or nullopt
  };
  std::optional<Question> question;

  // The thread is joined first, since it uses the question, the connection and the pipe. A
  // question still open is then answered with nullopt, so its future gets a value instead of a
  // broken promise.
  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      poke();
      thread.join();
    }
    if (question) question->answer(std::nullopt);
    if (connection) xcb_disconnect(connection);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  xcb_atom_t atom(const std::string& name) {
    auto answer = reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return answer ? answer->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  std::string nameOf(xcb_atom_t value) {
    auto answer = reply(xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, value), nullptr));
    if (!answer) return {};
    return std::string(xcb_get_atom_name_name(answer.get()), xcb_get_atom_name_name_length(answer.get()));
  }

  // The write may fail on a full pipe, which does no harm: unread bytes there already wake the
  // thread.
  void poke() {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake[1], &byte, 1);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      work.push_back(std::move(job));
    }
    poke();
  }

  // The server's limit counts 4-byte units, and 64 bytes are kept back for the request's own
  // fields: a limit of 65535 units leaves 262076 bytes. serve() refuses larger data rather than
  // sending it in parts.
  std::size_t largestProperty() const {
    return static_cast<std::size_t>(xcb_get_maximum_request_length(connection)) * 4 - 64;
  }

  // Data goes into the requestor's property before the notification, which is what tells the
  // requestor to read it. A refusal is notified too, with no property, so the requestor is not
  // left waiting. A request that names no property gets its data under the target's name.
  void serve(const xcb_selection_request_event_t& request) {
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool served = false;
    if (owning && request.selection == clipboard) {
      if (request.target == targetsAtom) {
        std::vector<xcb_atom_t> atoms{targetsAtom};
        for (const auto& [target, bytes] : offered) atoms.push_back(target);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
        served = true;
      } else if (auto found = offered.find(request.target);
                 found != offered.end() && found->second.size() <= largestProperty()) {
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                            static_cast<std::uint32_t>(found->second.size()), found->second.data());
        served = true;
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = served ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(connection);
  }

  // Takes the property off the window; nullopt when it is not there.
  std::optional<std::pair<xcb_atom_t, Bytes>> takeProperty() {
    // The delete flag removes the property as it is read, which also tells the owner in an INCR
    // transfer to send the next part.
    auto answer = reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x3fffffff),
        nullptr));
    if (!answer || answer->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(answer.get()));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(answer.get()));  // bytes
    return std::pair{answer->type, Bytes(data, data + length)};
  }

  // Needs an open question. It is cleared before the answer runs, so the answer could ask anew
  // without being refused; the explicit reset is needed because a moved-from optional still counts
  // as set.
  void finishQuestion(std::optional<Bytes> bytes) {
    auto done = std::move(question);
    question.reset();
    done->answer(std::move(bytes));
  }

  void handle(xcb_generic_event_t* event) {
    // The top bit marks events sent by another client, as SelectionNotify is, so it is masked off
    // before comparing.
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR:
        if (reinterpret_cast<xcb_selection_clear_event_t*>(event)->selection == clipboard) owning = false;
        break;
      case XCB_SELECTION_NOTIFY: {
        const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
        if (!question || question->incremental || notify->requestor != window) break;
        if (notify->property == XCB_ATOM_NONE) {
          finishQuestion(std::nullopt);
          break;
        }
        auto taken = takeProperty();
        if (!taken) {
          finishQuestion(std::nullopt);
        } else if (taken->first == incr) {
          question->incremental = true;  // deleting the property asks for the first part
        } else {
          finishQuestion(std::move(taken->second));
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Our own deletions raise this event too, so only new values count. The INCR
        // announcement's own change arrives before its SelectionNotify, while `incremental` is
        // still false, and is passed over here.
        if (!question || !question->incremental || change->window != window || change->atom != property ||
            change->state != XCB_PROPERTY_NEW_VALUE) {
          break;
        }
        auto taken = takeProperty();
        if (!taken) break;
        // An empty part ends the transfer: parts of 3, 2 and 0 bytes answer with 5 bytes.
        if (taken->second.empty()) {
          finishQuestion(std::move(question->received));
        } else {
          question->received.insert(question->received.end(), taken->second.begin(), taken->second.end());
        }
        break;
      }
      default:
        break;
    }
  }

  // Every conversion lands in the same property of the same window, so two at once would mix; a
  // second question gets nullopt immediately.
  void ask(xcb_atom_t target, std::function<void(std::optional<Bytes>)> answer) {
    if (question) {
      answer(std::nullopt);
      return;
    }
    question = Question{target, false, {}, std::chrono::steady_clock::now() + kWaitLimit, std::move(answer)};
    xcb_convert_selection(connection, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(connection);
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        jobs.swap(work);
      }
      // Jobs run without the lock, so post() does not wait for their round trips to the server.
      for (auto& job : jobs) job();
      // Round trips in jobs and handlers may read events into xcb's queue, where the socket no
      // longer shows them. Emptying it right before poll() keeps the thread from sleeping on them.
      while (auto* event = xcb_poll_for_event(connection)) {
        handle(event);
        std::free(event);
      }
      if (xcb_connection_has_error(connection)) {
        if (question) finishQuestion(std::nullopt);
        return;
      }
      int timeout = -1;
      if (question) {
        const auto left = question->deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          finishQuestion(std::nullopt);
          continue;
        }
        // Rounded up, since 0.4 ms cut to 0 would make poll() return at once and the loop spin
        // until the deadline. Without a question the timeout stays -1 and only an event or a
        // wake-up ends the wait.
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        // Several wake-ups collapse into one pass. No job is missed, as post() queues it before
        // writing its byte and the queue is looked at again after this.
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
    }
  }
};

std::unique_ptr<X11ClipboardPeer> X11ClipboardPeer::connect(const std::string& display, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->connection = xcb_connect(display.c_str(), nullptr);
  if (!impl->connection || xcb_connection_has_error(impl->connection)) {
    if (error) *error = "cannot connect to " + display;
    return nullptr;
  }
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = "no pipe";
    return nullptr;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(impl->connection)).data;
  impl->window = xcb_generate_id(impl->connection);
  // Without property events the parts of an INCR transfer would go unnoticed.
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(impl->connection, XCB_COPY_FROM_PARENT, impl->window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &events);
  // These round trips come before the thread starts; later ones are made on the thread.
  impl->clipboard = impl->atom("CLIPBOARD");
  impl->targetsAtom = impl->atom("TARGETS");
  impl->incr = impl->atom("INCR");
  impl->property = impl->atom("VELMORA_CLIPBOARD_PEER");
  xcb_get_maximum_request_length(impl->connection);  // turns big requests on, for large images
  xcb_flush(impl->connection);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11ClipboardPeer>(new X11ClipboardPeer(std::move(impl)));
}

X11ClipboardPeer::X11ClipboardPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ClipboardPeer::~X11ClipboardPeer() = default;

bool X11ClipboardPeer::own(Targets targets) {
  auto done = std::make_shared<std::promise<bool>>();
  auto owned = done->get_future();
  impl_->post([impl = impl_.get(), done, targets = std::move(targets)]() mutable {
    impl->offered.clear();
    for (auto& [name, bytes] : targets) impl->offered[impl->atom(name)] = std::move(bytes);
    xcb_set_selection_owner(impl->connection, impl->window, impl->clipboard, XCB_CURRENT_TIME);
    auto owner = reply(xcb_get_selection_owner_reply(
        impl->connection, xcb_get_selection_owner(impl->connection, impl->clipboard), nullptr));
    // Setting the owner has no reply of its own, so the server is asked who holds the clipboard
    // now. own() also returns false when the job does not finish within the wait limit.
    impl->owning = owner && owner->owner == impl->window;
    done->set_value(impl->owning);
  });
  return arrives(owned) && owned.get();
}

std::future<std::optional<std::vector<std::string>>> X11ClipboardPeer::targets() {
  auto done = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto future = done->get_future();
  impl_->post([impl = impl_.get(), done] {
    impl->ask(impl->targetsAtom, [impl, done](std::optional<Bytes> bytes) {
      if (!bytes) return done->set_value(std::nullopt);
      std::vector<std::string> names;
      // The answer is an array of 4-byte atoms, so 12 bytes give three names; a shorter remainder
      // is ignored. The names are looked up on the peer's thread, where this answer runs.
      for (std::size_t at = 0; at + 4 <= bytes->size(); at += 4) {
        xcb_atom_t value;
        std::memcpy(&value, bytes->data() + at, 4);
        names.push_back(impl->nameOf(value));
      }
      done->set_value(std::move(names));
    });
  });
  return future;
}

// Returns at once. The future gives nullopt when the owner refuses, the deadline passes, the
// connection breaks or another question is open.
std::future<std::optional<Bytes>> X11ClipboardPeer::read(const std::string& target) {
  auto done = std::make_shared<std::promise<std::optional<Bytes>>>();
  auto future = done->get_future();
  impl_->post([impl = impl_.get(), done, target] {
    impl->ask(impl->atom(target), [done](std::optional<Bytes> bytes) { done->set_value(std::move(bytes)); });
  });
  return future;
}

}  // namespace velmora::testing
