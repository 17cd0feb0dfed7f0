#include "Support/XvfbServer.hpp"

#include <csignal>

#include <chrono>
#include <string>
#include <vector>

#include "Support/ChildProcess.hpp"

namespace velmora::testing {

std::unique_ptr<XvfbServer> XvfbServer::start(const Options& options, std::string* error) {
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth);
  // -displayfd 1: the server writes its display number on standard output once it accepts
  // connections. ChildProcess builds everything before fork, as a threaded test process needs.
  std::vector<std::string> args{"Xvfb",       "-displayfd", "1",          "-screen", "0",
                                screen,       "-nolisten",  "tcp",        "-noreset", "+extension",
                                "RANDR",      "+extension", "XFIXES",     "+extension", "DAMAGE"};
  args.insert(args.end(), {options.xtest ? "+extension" : "-extension", "XTEST"});
  args.insert(args.end(), {options.sharedMemory ? "+extension" : "-extension", "MIT-SHM"});
  if (options.resetWhenIdle) std::erase(args, "-noreset");

  ChildProcess::Options launch;
  launch.arguments = std::move(args);
  auto process = ChildProcess::start(launch, error);
  if (!process) return nullptr;
  const auto number = process->readLine(std::chrono::seconds(20));
  if (!number || number->empty()) {
    if (error) *error = "Xvfb did not report a display";
    return nullptr;
  }
  return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(process), ":" + *number));
}

XvfbServer::XvfbServer(std::unique_ptr<ChildProcess> process, std::string display)
    : process_(std::move(process)), display_(std::move(display)) {}

// A frozen server would not hear the SIGTERM that stops it.
XvfbServer::~XvfbServer() { thaw(); }

void XvfbServer::freeze() { process_->signal(SIGSTOP); }

void XvfbServer::thaw() { process_->signal(SIGCONT); }

}  // namespace velmora::testing
