/*
 * Turns process signals into a call on the Qt event loop. The handler writes a byte to one end of
 * a socket pair, and a notifier on the other end drains it and runs the callback. The pair is at
 * file scope because a handler receives nothing but the signal number, so one instance may exist
 * at a time.
 */
#include "KeloMacApp/UnixSignalQuit.hpp"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  // Nothing else is safe in a handler; a full pipe means a quit is already on its way.
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

UnixSignalQuit::UnixSignalQuit(std::function<void()> quit, QObject* parent) : QObject(parent), quit_(std::move(quit)) {
  // If the pair cannot be made, no handler is installed and the signals keep their previous
  // effect.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
  notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    // The socket does not block, so read() fails once it is empty and ends the loop. Three queued
    // signals give one quit call.
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    if (quit_) quit_();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

UnixSignalQuit::~UnixSignalQuit() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  // Handlers go before the descriptors close, so no late signal writes to a closed or reused one.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
  delete notifier_;
  for (int& fd : signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace velmora
