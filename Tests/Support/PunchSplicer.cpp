/*
 * One background thread polls both listeners and every paired socket, and copies bytes from each
 * socket to its partner. An accepted connection waits in its side's queue until the other side has
 * one too; only then are its bytes read. That thread alone touches the queues and the pair map
 * until the destructor has joined it, so they need no lock. The accept counts are atomic because
 * callers read them meanwhile.
 */
#include "Support/PunchSplicer.hpp"

#include "Support/RawLoopbackPeer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::testing {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // closed peer into false instead of SIGPIPE.
  while (size > 0) {
    auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct PunchSplicer::State {
  int listeners[2] = {-1, -1};
  std::uint16_t ports[2] = {0, 0};
  int wake[2] = {-1, -1};
  std::atomic<std::size_t> accepted[2] = {0, 0};
  std::deque<int> waiting[2];
  std::map<int, int> partner;  // both directions of every pair
  std::thread thread;

  void closePair(int fd) {
    auto found = partner.find(fd);
    if (found == partner.end()) return;
    int other = found->second;
    partner.erase(fd);
    partner.erase(other);
    ::close(fd);
    ::close(other);
  }

  void run() {
    for (;;) {
      // Slots 0 to 2 are the wake pipe and the listeners, so paired sockets start at 3.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
      for (const auto& [fd, other] : partner) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      for (int side = 0; side < 2; ++side) {
        if (!fds[static_cast<std::size_t>(1 + side)].revents) continue;
        int fd = ::accept4(listeners[side], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted[side];
        waiting[side].push_back(fd);
      }
      while (!waiting[0].empty() && !waiting[1].empty()) {
        int a = waiting[0].front(), b = waiting[1].front();
        waiting[0].pop_front();
        waiting[1].pop_front();
        partner[a] = b;
        partner[b] = a;
      }
      for (std::size_t i = 3; i < fds.size(); ++i) {
        // fds is a snapshot, so closePair may have closed this socket earlier in the same pass,
        // when its partner failed; the map check skips it.
        if (!fds[i].revents || !partner.contains(fds[i].fd)) continue;
        char buffer[4096];
        auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !writeAll(partner[fds[i].fd], buffer, static_cast<std::size_t>(n))) closePair(fds[i].fd);
      }
    }
  }
};

PunchSplicer::PunchSplicer() : state_(std::make_shared<State>()) {
  state_->listeners[0] = listenOnLoopback(state_->ports[0]);
  state_->listeners[1] = listenOnLoopback(state_->ports[1]);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) throw std::runtime_error("splicer pipe failed");
  state_->thread = std::thread([state = state_] { state->run(); });
}

PunchSplicer::~PunchSplicer() {
  char byte = 0;
  (void)::write(state_->wake[1], &byte, 1);
  state_->thread.join();
  // Each pair is in the map under both descriptors, so closing the keys alone closes each socket
  // once: a pair of 7 and 8 has the keys 7 and 8.
  for (auto& [fd, other] : state_->partner) ::close(fd);
  for (auto& side : state_->waiting)
    for (int fd : side) ::close(fd);
  for (int fd : state_->listeners) ::close(fd);
  for (int fd : state_->wake) ::close(fd);
}

std::uint16_t PunchSplicer::firstPort() const { return state_->ports[0]; }
std::uint16_t PunchSplicer::secondPort() const { return state_->ports[1]; }
std::size_t PunchSplicer::acceptedFirst() const { return state_->accepted[0]; }
std::size_t PunchSplicer::acceptedSecond() const { return state_->accepted[1]; }

}  // namespace velmora::testing
