/*
 * Runs one side of a remote screen session, host or viewer, on the real engine and reports its
 * progress as log events and an exit code. Each run builds an engine with callbacks, starts the
 * gateway, waits for an access code and then hosts or connects. The callbacks run on the engine's
 * queue and pass results to the waiting thread through a shared run record, whose PeerWait guards
 * the fields both sides touch. The record and the run log are held by shared pointers, because a
 * callback may arrive after the run has returned. Once the gateway has started, a run ends by
 * shutting the engine down, and its log is closed last.
 */
#include "Support/Peer/PeerSessionEngine.hpp"

#include <cstdlib>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Peer/PeerFileOperation.hpp"
#include "Support/Peer/PeerFrameCollector.hpp"
#include "Support/Peer/PeerRunLog.hpp"
#include "Support/Peer/PeerSessionParts.hpp"
#include "Support/Peer/PeerWait.hpp"

namespace velmora::peer {
namespace {

using namespace std::chrono_literals;
using Engine = KeloDirectViewerSession;
using State = KeloDirectViewerState;

constexpr auto kRegistrationLimit = 30s;
// Applies to each wait in sendMove separately: permission, completion and the frames afterwards.
// One move can therefore take up to about 15 seconds.
constexpr auto kInputLimit = 5s;
constexpr std::uint64_t kFramesAfterInput = 10;
constexpr std::uint32_t kInputPermission = PSCViewerWire::inputPermission;
constexpr double kQuiescenceSeconds = 2.0;
// Longer than the 2 seconds given to the engine, so a completion that comes right at the engine's
// own limit is still seen here.
constexpr auto kQuiescenceLimit = 5s;
constexpr auto kBetweenSessions = 500ms;
// Counts tries, not pauses. A later session that keeps meeting a busy host makes 20 tries with 500
// ms before each, so about 10 seconds of pauses plus the runs themselves.
constexpr int kBusyRepeats = 20;

bool loopback(const std::string& host) { return host == "localhost" || host.starts_with("127."); }

// The cast keeps values up to the signed 64-bit maximum; a larger one would come out negative.
JSONValue integer(std::uint64_t value) { return JSONValue(static_cast<std::int64_t>(value)); }

// Stops the engine politely (its gateway client says goodbye) and waits a little until all it ran
// went quiet.
void shutDown(const std::shared_ptr<Engine>& engine) {
  // The wait below can give up before the engine calls back, so the completion shares ownership of
  // both objects instead of referring to this stack frame.
  auto done = std::make_shared<PeerWait>();
  auto finished = std::make_shared<bool>(false);
  engine->shutdown(kQuiescenceSeconds, [done, finished](GatewayQuiescenceResult) {
    done->update([&] { *finished = true; });
  });
  // The empty stop token can't be triggered. A run that is ending because of a stop request still
  // gives the engine its time to go quiet.
  done->wait(std::stop_token{}, kQuiescenceLimit, [&] { return *finished; });
}

// The installation settings every engine of this machine uses; an error event when unreadable.
std::optional<InstallationSettings> settings(PeerRunLog& log) {
  // Must come before an engine is made or started: the two configure calls below set up the
  // endpoints from these settings, and both runs take their approval password from the returned
  // copy.
  auto loaded = InstallationSettings::load();
  if (!loaded) {
    log.error("settings_failed", "the installation settings cannot be read");
    return std::nullopt;
  }
  // The default gateway and its observation service, which route DP needs, are the settings'.
  KeloGatewayEndpoint::configure(*loaded);
  TCPPunchObservationEndpoint::configure(*loaded);
  return *loaded;
}

// Declared ahead because EnginePeerSession passes both run functions to closingLog by address.
PeerExit runHost(const PeerHostCommand& command, const std::shared_ptr<PeerRunLog>& log, std::stop_token stop);
// `busy`: set when the host refused the request as busy.
PeerExit runView(const PeerViewCommand& command, const std::shared_ptr<PeerRunLog>& log, std::stop_token stop,
                 bool& busy);

// Engine callbacks write through a run log of their own that is closed when the run returns.
template <typename Command, typename... Out>
PeerExit closingLog(PeerExit (*run)(const Command&, const std::shared_ptr<PeerRunLog>&, std::stop_token, Out&...),
                    const Command& command, PeerEventLog& log, std::stop_token stop, Out&... out) {
  // Out is deduced from the function's extra reference parameters: none for runHost, one bool for
  // runView. Closing after the run has returned means that lines logged during its shutdown still
  // reach the caller's log, while later ones are dropped.
  auto runLog = std::make_shared<PeerRunLog>(log);
  const PeerExit exit = run(command, runLog, stop, out...);
  runLog->close();
  return exit;
}

// Holds no state of its own. Each host run and each viewing attempt makes a fresh engine,
// registration and run record.
class EnginePeerSession final : public PeerSessionEngine {
 public:
  PeerExit host(const PeerHostCommand& command, PeerEventLog& log, std::stop_token stop) override {
    return closingLog(runHost, command, log, stop);
  }
  PeerExit view(const PeerViewCommand& command, PeerEventLog& log, std::stop_token stop) override {
    PeerExit exit = PeerExit::done;
    // Stops at the first session that doesn't finish as done; with zero sessions nothing connects
    // and the result is done.
    for (std::uint32_t session = 0; session < command.sessions && exit == PeerExit::done; ++session) {
      // The host ends the last session a moment after this side did, and tells a request that
      // comes sooner that it is busy; when this side's end message did not reach it before the
      // engine went, it ends the session only once it finds the connection lost. A person asking
      // again takes longer than the pause; the repeats cover the lost end.
      for (int attempt = 0;; ++attempt) {
        // A stop between attempts counts as a normal end, even if the attempt before it was
        // refused as busy, and skips the "held" line.
        if (stop.stop_requested()) return PeerExit::done;
        // The very first attempt starts at once; later sessions and repeats pause first. The
        // predicate is constantly false, so the pause ends by time or by a stop request.
        if (session > 0 || attempt > 0) {
          PeerWait pause;
          pause.wait(stop, kBetweenSessions, [] { return false; });
        }
        bool busy = false;
        exit = closingLog(runView, command, log, stop, busy);
        // Busy in the first session is a real failure and isn't repeated. In a later session a
        // busy attempt leaves exit as failed, the next attempt overwrites it, and if the 20th is
        // still busy that failure stands and ends the outer loop.
        if (!busy || session == 0 || attempt + 1 >= kBusyRepeats) break;
      }
    }
    // Holding keeps the process alive after its sessions have all succeeded; a failed run returns
    // at once.
    if (exit != PeerExit::done || command.holdSeconds == 0) return exit;
    log.emit("held", {{"sessions", JSONValue(static_cast<std::int64_t>(command.sessions))}});
    PeerWait held;
    held.wait(stop, std::chrono::seconds(command.holdSeconds), [] { return false; });
    return exit;
  }
};

// ------------------------------------------------------------------------------------ host

struct HostRun {
  // Shared by the callbacks and the waiting thread. Fields marked as guarded are touched inside
  // update, read or a wait predicate; the others stay on the engine's queue and need no lock.
  PeerWait wait;
  // Guarded by wait.
  std::optional<std::string> code;
  std::optional<std::string> fatal;  // the engine can no longer host
  // Engine queue only.
  std::weak_ptr<Engine> engine;
  // Remembered from the prompt so the "end" line can name the session even if the ended state
  // carries no prompt. It is cleared after that line, so the number can't leak into the next
  // session's.
  std::optional<std::uint32_t> session;  // of the current incoming request
  KeloIncomingState::Case last = KeloIncomingState::Case::idle;
  std::optional<State> lastState;
};

PeerExit runHost(const PeerHostCommand& command, const std::shared_ptr<PeerRunLog>& log, std::stop_token stop) {
  const char* display = std::getenv("DISPLAY");
  // An unset variable and an empty one are treated alike.
  if (!display || !*display) {
    log->error("no_display", "set DISPLAY to the X display to host");
    return PeerExit::failed;
  }
  auto registration = makePeerRegistration();
  if (!registration) {
    log->error("identity_failed", registration.error());
    return PeerExit::failed;
  }
  auto installation = settings(*log);
  if (!installation) return PeerExit::failed;

  // Fill this in completely before the configuration is built, because both preparation hooks
  // below are made from it.
  MacIncomingScreenResource::Options resource;
  resource.display = display;
  // A gateway on loopback means a viewer on this machine: listen where it can reach us.
  if (loopback(command.gateway.host)) resource.listenAddress = "127.0.0.1";
  if (command.lineRelay) resource.legacyRelay = HostLineRelayEndpoint{command.lineRelay->host, command.lineRelay->port};

  auto run = std::make_shared<HostRun>();
  Engine::Configuration configuration;
  configuration.registration = *registration;
  configuration.incomingHost =
      KeloIncomingHostOptions{makePeerHostPolicy(command.password), MacIncomingScreenResource::prepareHook(resource),
                              MacIncomingScreenResource::preparePunchHook(resource)};
  configuration.defaultApprovalPassword = installation->defaultApprovalPassword;
  configuration.natObservationHost = installation->natObservationHost;
  configuration.callbacks.onState = [run, log](const State& state) {
    // The engine republishes a state at times; one line per change.
    if (run->lastState == state) return;
    // Needs no lock, since state callbacks arrive on the engine's queue.
    run->lastState = state;
    log->emit("state", viewerStateFields(state));
    if (state.kind == State::Case::ready) {
      // Decided under the lock but logged outside it. A first ready state with code A logs
      // "registered"; a later one with code B replaces the stored code and adds no second
      // "registered" line.
      bool first = false;
      run->wait.update([&] {
        first = !run->code;
        run->code = state.text;
      });
      if (first) log->emit("registered", {{"code", JSONValue(state.text)}});
    } else if (state.kind == State::Case::failed || state.kind == State::Case::stopped) {
      // Wakes whichever wait runHost is in, for registration or for hosting, since both predicates
      // look at this field.
      run->wait.update([&] { run->fatal = state.kind == State::Case::failed ? state.text : "stopped"; });
    }
  };
  configuration.callbacks.onIncomingState = [run, log, approve = command.approve, share = command.share,
                                             writable = command.shareWritable](const KeloIncomingState& state) {
    using Case = KeloIncomingState::Case;
    // Repeats of the same kind are dropped, except active, which is reported each time it comes.
    if (state.kind == run->last && state.kind != Case::active) return;
    run->last = state.kind;
    if (state.promptValue) run->session = state.promptValue->sessionID;
    log->emit("state", incomingStateFields(state));
    if (auto prompt = state.prompt()) {
      // Logged before the engine is told, so the answer precedes any line that results from it.
      log->emit("approval", {{"answer", JSONValue(approve ? "yes" : "no")},
                             {"session", integer(prompt->sessionID)},
                             {"viewer", integer(prompt->viewerCode)}});
      if (auto engine = run->engine.lock()) {
        if (approve) {
          // Stays empty when nothing is shared or the folder can't be named. In the second case an
          // error is logged, but the request is still approved, just without files.
          std::optional<KeloIncomingFileSelection> files;
          if (share) {
            auto selection = KeloIncomingFileSelection::make(*prompt, peerFileURL(*share), writable);
            if (selection) {
              files = *selection;
            } else {
              log->error("share_invalid", "the shared folder cannot be named as a file URL");
            }
          }
          engine->approveIncoming(prompt->id, true, std::move(files), std::nullopt);
        } else {
          engine->rejectIncoming(prompt->id);
        }
      }
    } else if (state.kind == Case::ended) {
      JSONValue::Object fields{{"reason", JSONValue(incomingEndReason(state))}};
      if (run->session) fields["session"] = integer(*run->session);
      log->emit("end", std::move(fields));
      run->session.reset();
    }
  };
  configuration.callbacks.onDiagnostic = [log](const KeloControlDiagnostic& diagnostic) {
    // Other phases are ignored. A request turned away here gets its own "refused" line, with
    // "other" when the diagnostic gives no reason.
    if (diagnostic.phase != KeloControlDiagnostic::Phase::incomingRejected) return;
    JSONValue::Object fields{
        {"reason", JSONValue(diagnostic.reason ? KeloControlDiagnostic::rawValue(*diagnostic.reason) : "other")}};
    if (diagnostic.sessionID) fields["session"] = integer(*diagnostic.sessionID);
    log->emit("refused", std::move(fields));
  };

  auto engine = Engine::make(std::move(configuration));
  // Set before the gateway starts, so an incoming request can find the engine. The pointer is weak
  // because the engine's callbacks own this record; a strong one would form a cycle and keep both
  // alive.
  run->engine = engine;
  if (auto started = engine->startGateway(command.gateway.host, command.gateway.port); !started) {
    log->error("gateway_invalid", started.error().message());
    return PeerExit::failed;
  }
  const auto registered =
      run->wait.wait(stop, kRegistrationLimit, [&] { return run->code.has_value() || run->fatal.has_value(); });
  // A stop request during registration matches none of the branches below and leaves the result as
  // done. If a code and a fatal state have both arrived, the last branch runs, its wait returns
  // immediately and the failure is reported as "host_failed".
  PeerExit exit = PeerExit::done;
  if (registered == PeerWait::Outcome::timedOut) {
    log->error("registration_timeout", "the gateway gave no access code");
    exit = PeerExit::failed;
  } else if (registered == PeerWait::Outcome::satisfied && !run->wait.read([&] { return run->code.has_value(); })) {
    log->error("gateway_failed", run->wait.read([&] { return *run->fatal; }));
    exit = PeerExit::failed;
  } else if (registered == PeerWait::Outcome::satisfied) {
    // Hosts until told to stop, or until the engine cannot go on.
    run->wait.wait(stop, std::chrono::hours(24 * 365), [&] { return run->fatal.has_value(); });
    // Looks at the field rather than at the wait's outcome, so a fatal state that coincides with a
    // stop request still counts as a failure.
    if (run->wait.read([&] { return run->fatal.has_value(); })) {
      log->error("host_failed", run->wait.read([&] { return *run->fatal; }));
      exit = PeerExit::failed;
    }
  }
  // Comes before the "stopped" line, so lines the engine causes while going quiet within the limit
  // precede it.
  shutDown(engine);
  log->emit("stopped");
  return exit;
}

// ------------------------------------------------------------------------------------ view

struct ViewRun {
  // The viewer's counterpart of HostRun. Three fields tell failures apart: gatewayFailure for
  // trouble before connecting or a stopped engine, refused for an error from connect, and terminal
  // for a session that ended or failed.
  PeerWait wait;
  // Guarded by wait.
  std::optional<std::string> code;        // ours, once registered
  std::optional<std::string> terminal;    // the session's end or failure, once requested
  std::optional<std::string> gatewayFailure;
  std::optional<std::error_code> refused;  // connect's synchronous refusal
  // Set just before connect. It decides whether an ended or failed state is blamed on the gateway
  // or on the session.
  bool requested = false;
  // Latched: once the collector has reported enough frames, later frames can't clear it.
  bool enough = false;
  std::uint64_t frames = 0;  // decoded so far
  std::uint32_t permissions = 0;  // what the host granted this session
  std::optional<PSCStreamInfo> stream;  // the host's latest stream information
  std::error_code input;                // the move's completion
  // Needed beside input, because a default error code means success and so can't be told from a
  // completion that hasn't come yet.
  bool inputDone = false;
  // Engine queue only.
  std::optional<SessionRouteMode> route;
  std::optional<State> lastState;
};

// Moves the host's pointer to `point`, in the host display's pixels, once the host lets this
// viewer send input and has described its stream.
bool sendMove(Engine& engine, const std::shared_ptr<ViewRun>& shared, PeerPoint point, PeerRunLog& log,
              std::stop_token stop) {
  ViewRun& run = *shared;
  // Both conditions matter: the permission allows sending, and the stream information is needed to
  // convert display pixels into the captured picture's coordinates.
  const auto permitted = run.wait.wait(
      stop, kInputLimit, [&] { return (run.permissions & kInputPermission) != 0 && run.stream.has_value(); });
  if (permitted != PeerWait::Outcome::satisfied) {
    log.error("input_denied", "the host did not let this viewer send input");
    return false;
  }
  // The stream information is copied out under the lock, as the engine may replace it at any
  // moment.
  const auto captured = peerCapturedPoint(point, run.wait.read([&] { return *run.stream; }));
  if (!captured) {
    log.error("move_outside", captured.error());
    return false;
  }
  auto body = PSCViewerWire::mouse(captured->x, captured->y, true);
  if (!body) {
    log.error("input_failed", "the pointer position cannot be sent");
    return false;
  }
  // The completion may come after this run gave up waiting; it holds the run itself.
  engine.sendInput(*body, [shared](std::error_code error) {
    shared->wait.update([&] {
      shared->input = error;
      shared->inputDone = true;
    });
  });
  const auto sent = run.wait.wait(stop, kInputLimit, [&] { return run.inputDone; });
  const auto error = run.wait.read([&] { return run.input; });
  if (sent != PeerWait::Outcome::satisfied || error) {
    log.error("input_failed", error ? error.message() : "the pointer move was not sent in time");
    return false;
  }
  log.emit("moved", {{"x", JSONValue(point.x)}, {"y", JSONValue(point.y)}});
  // The host applies input on its own queue and drops what is still queued when the session ends:
  // stay a few frames longer so that the move has landed before this viewer closes. A still screen
  // sends no frames, so the wait is bounded and its end is not an error.
  const auto seen = run.wait.read([&] { return run.frames; });
  // With 37 frames decoded when the move was confirmed, this returns at 47, after 5 seconds, or on
  // a stop request, whichever comes first.
  run.wait.wait(stop, kInputLimit, [&] { return run.frames >= seen + kFramesAfterInput; });
  return true;
}

PeerExit runView(const PeerViewCommand& command, const std::shared_ptr<PeerRunLog>& log, std::stop_token stop,
                 bool& busy) {
  auto registration = makePeerRegistration();
  if (!registration) {
    log->error("identity_failed", registration.error());
    return PeerExit::failed;
  }
  auto options = makePeerViewerOptions(command);
  if (!options) {
    log->error("usage", options.error());
    return PeerExit::usage;
  }
  auto installation = settings(*log);
  if (!installation) return PeerExit::failed;
  auto sessionID = SecureRandom::uint32();
  auto owner = UUID::random();
  if (!sessionID || !owner) {
    log->error("random_failed", "the secure random source failed");
    return PeerExit::failed;
  }
  // A drawn value of 0 becomes 1, so the run never uses zero as its session ID.
  const std::uint32_t sid = *sessionID == 0 ? 1 : *sessionID;

  auto run = std::make_shared<ViewRun>();
  auto frames = std::make_shared<PeerFrameCollector>(log, command.frames);
  // Null when the command has no file work, which is why the callbacks and the code after connect
  // test it first.
  auto fileOperation = command.files ? std::make_shared<PeerFileOperation>(sid, log) : nullptr;
  Engine::Configuration configuration;
  configuration.registration = *registration;
  configuration.defaultApprovalPassword = installation->defaultApprovalPassword;
  configuration.punchObservation = TCPPunchObservationEndpoint::official(command.gateway.host, command.gateway.port);
  configuration.callbacks.onState = [run, log, fileOperation](const State& state) {
    if (run->lastState == state) return;
    run->lastState = state;
    const bool over = state.kind == State::Case::ended || state.kind == State::Case::failed ||
                      state.kind == State::Case::stopped;
    // Wakes the file operation when its session is over. States seen before connecting are not the
    // end of a session and are left out.
    if (fileOperation && over && run->wait.read([&] { return run->requested; })) fileOperation->sessionOver();
    auto fields = viewerStateFields(state);
    // The route comes from the diagnostic callback, so it appears on state lines from the first
    // one after it was learned.
    if (run->route) fields["route"] = JSONValue(rawValue(*run->route));
    log->emit("state", std::move(fields));
    // The same kind of state is sorted by time: "failed" before connect sets gatewayFailure and
    // ends the registration wait, while "failed" afterwards sets terminal and ends the session
    // wait.
    run->wait.update([&] {
      switch (state.kind) {
        case State::Case::ready:
          run->code = state.text;
          break;
        case State::Case::ended:
        case State::Case::failed:
          if (run->requested) {
            run->terminal = state.text;
          } else {
            run->gatewayFailure = state.text;
          }
          break;
        case State::Case::stopped:
          run->gatewayFailure = "stopped";
          break;
        default:
          break;
      }
    });
  };
  configuration.callbacks.onDiagnostic = [run, sid](const KeloControlDiagnostic& diagnostic) {
    // Diagnostics for another session, or without a route, leave the last known route in place.
    // This runs on the engine's queue, as does its reader in onState.
    if (diagnostic.route && diagnostic.sessionID == sid) run->route = diagnostic.route;
  };
  configuration.callbacks.onSessionInfo = [run, log, sid](std::uint32_t session, const PSCStreamInfo& info) {
    if (session != sid) return;
    // Each report replaces the last one, so sendMove converts with the newest picture size.
    run->wait.update([&] { run->stream = info; });
    log->emit("stream", {{"width", JSONValue(info.width)},
                         {"height", JSONValue(info.height)},
                         {"capture_width", JSONValue(info.captureWidth)},
                         {"capture_height", JSONValue(info.captureHeight)},
                         {"codec", JSONValue(info.codec == 1 ? "hevc" : "h264")},
                         {"encoder", JSONValue(info.encoder)}});
  };
  configuration.callbacks.onInputState = [run, sid, fileOperation](std::uint32_t session, std::uint32_t permissions,
                                                                   bool) {
    if (session != sid) return;
    // The new mask replaces the old one, so a permission the host withdraws is gone here too. The
    // file operation gets the same mask to judge for itself.
    run->wait.update([&] { run->permissions = permissions; });
    if (fileOperation) fileOperation->permissions(permissions);
  };
  if (fileOperation) {
    configuration.callbacks.onFileState = [fileOperation](const PSCFileClientState& state) {
      fileOperation->state(state);
    };
  }
  configuration.callbacks.onSessionFrame = [run, frames, sid](std::uint32_t session, const AppleDecodedVideoFrame& frame) {
    if (session != sid) return;
    // The collector is called outside the run's lock, so the waiting thread isn't blocked while it
    // handles the frame.
    const bool enough = frames->add(frame);
    run->wait.update([&] {
      ++run->frames;
      run->enough = run->enough || enough;
    });
  };

  auto engine = Engine::make(std::move(configuration));
  if (auto started = engine->startGateway(command.gateway.host, command.gateway.port); !started) {
    log->error("gateway_invalid", started.error().message());
    return PeerExit::failed;
  }
  auto outcome = run->wait.wait(stop, kRegistrationLimit,
                                [&] { return run->code.has_value() || run->gatewayFailure.has_value(); });
  // A stop request during registration logs no error but still returns failed, whereas runHost
  // returns done in that case.
  if (outcome != PeerWait::Outcome::satisfied || !run->wait.read([&] { return run->code.has_value(); })) {
    if (outcome == PeerWait::Outcome::timedOut) log->error("registration_timeout", "the gateway gave no access code");
    if (outcome == PeerWait::Outcome::satisfied) {
      log->error("gateway_failed", run->wait.read([&] { return run->gatewayFailure.value_or(""); }));
    }
    shutDown(engine);
    return PeerExit::failed;
  }

  const auto route = peerRouteChoice(command.route);
  // Must precede connect. A failure reported while connect is under way would otherwise be filed
  // as a gateway failure, which the wait for the session doesn't look at.
  run->wait.update([&] { run->requested = true; });
  // Without a password an empty string is passed. The completion matters only on error; success
  // shows through the state and frame callbacks.
  engine->connect(command.target, command.password.value_or(""), sid, *options, route.mode, route.automatic, *owner,
                  std::nullopt, [run, fileOperation](std::error_code error) {
                    if (!error) return;
                    run->wait.update([&] { run->refused = error; });
                    // No session will come, so the file operation has to be told, or it would have
                    // nothing to tell it that waiting is pointless.
                    if (fileOperation) fileOperation->sessionOver();
                  });
  if (fileOperation) {
    // The file operation replaces the frame count: the session lasts as long as it runs.
    const bool done = fileOperation->run(*engine->files(), *command.files, stop);
    // Both are copied under one lock, so the decisions below rest on a single moment.
    const auto [terminal, refused] = run->wait.read([&] { return std::tuple(run->terminal, run->refused); });
    if (refused) log->error("connect_refused", refused->message());
    // The viewer is stopped only if nothing has ended the session yet; a terminal state or a
    // refusal means there is none left to stop.
    if (!terminal && !refused) engine->stopViewer();
    log->emit("end", {{"reason", JSONValue(terminal.value_or("viewer_closed"))}, {"frames", integer(frames->count())}});
    shutDown(engine);
    // The file operation's own result decides, whatever reason the "end" line gives.
    return done ? PeerExit::done : PeerExit::failed;
  }
  // The engine's own limits end a session that goes nowhere; stop ends it as a user would.
  outcome = run->wait.wait(stop, std::chrono::hours(24), [&] {
    return run->enough || run->terminal.has_value() || run->refused.has_value();
  });

  PeerExit exit = PeerExit::done;
  // Enough frames outweigh a terminal state: if the host ends the session right after the last
  // wanted frame, the run carries on below as a success.
  const auto [enough, terminal, refused] =
      run->wait.read([&] { return std::tuple(run->enough, run->terminal, run->refused); });
  if (refused) {
    log->error("connect_refused", refused->message());
    shutDown(engine);
    return PeerExit::failed;
  }
  // This branch alone writes busy; the caller starts it as false. An empty terminal compares
  // unequal to the text, so a run stopped by the user isn't taken for a busy host and isn't
  // repeated.
  if (!enough) {
    // Failed, ended by the host, or stopped before enough frames came.
    busy = terminal == "peer_rejected: busy";
    if (!terminal) engine->stopViewer();
    log->emit("end", {{"reason", JSONValue(terminal.value_or("viewer_closed"))},
                      {"frames", integer(frames->count())}});
    shutDown(engine);
    return PeerExit::failed;
  }

  // Saved before the pointer is moved, so the picture doesn't depend on the move. A failed save
  // doesn't skip the move; either failure makes the run fail.
  if (command.saveFrame && !frames->saveLast(*command.saveFrame)) exit = PeerExit::failed;
  if (command.move && !sendMove(*engine, run, *command.move, *log, stop)) exit = PeerExit::failed;
  // Has to follow sendMove, which waits for the move to land; closing the session earlier could
  // make the host drop it.
  engine->stopViewer();
  log->emit("end", {{"reason", JSONValue("viewer_closed")}, {"frames", integer(frames->count())}});
  shutDown(engine);
  return exit;
}

}  // namespace

// The caller owns the result. It keeps nothing between calls, so one object can serve several runs
// in turn.
std::unique_ptr<PeerSessionEngine> makePeerSessionEngine() { return std::make_unique<EnginePeerSession>(); }

}  // namespace velmora::peer
