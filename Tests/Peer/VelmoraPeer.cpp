// velmora-peer: a headless driver of the engine for tests, the demo and the benchmarks.

#include <signal.h>

#include <cstdio>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"
#include "Support/Peer/PeerDriver.hpp"

int main(int argc, char** argv) {
  using namespace velmora::peer;
  velmora::tuneProcessAllocator();

  // Termination signals become a stop request, handled by one thread; every other thread is
  // started after the mask, so it inherits it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::stop_source stop;
  std::thread([signals, stop]() mutable {
    int received = 0;
    sigwait(&signals, &received);
    stop.request_stop();
  }).detach();

  // Started after the signal mask, so that its threads inherit it; stopped after the engine.
  velmora::DispatchRuntime runtime;
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  PeerEventLog log;
  auto engine = makePeerSessionEngine();
  const PeerExit exit = runPeer(arguments, log, stop.get_token(), engine.get(), [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
  return static_cast<int>(exit);
}
