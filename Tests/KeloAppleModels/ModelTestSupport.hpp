#pragma once

#include <QCoreApplication>
#include <QGuiApplication>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/Qt/EventLoopWait.hpp"
#include "Support/Qt/QtTestApplication.hpp"
#include "Support/Waiter.hpp"

namespace velmora::testing {

// The process's Qt application (a probe makes its own): the model's reports hop through its
// event loop.
inline QCoreApplication& modelTestApplication() {
  if (auto* existing = QCoreApplication::instance()) return *existing;
  return qtTestApplication();
}

// Runs the Qt event loop until `condition` holds; false when the hang guard passed first.
inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWaitLimit) {
  modelTestApplication();
  return runEventsUntil(condition, limit);
}

// Runs what was posted to the main thread so far: posts run in order, so once a post made now has
// run, every earlier one has.
inline bool drainMain() {
  auto done = std::make_shared<bool>(false);
  postToMain([done] { *done = true; });
  return pumpUntil([&] { return *done; });
}

// Time the test moves by hand; due work runs in deadline order inside advance().
class ManualModelTimers final : public ViewerModelTimers {
 public:
  struct Shared {
    std::uint64_t now = 1'000'000'000;
    Token next = 0;
    std::multimap<std::uint64_t, std::pair<Token, std::function<void()>>> due;
  };
  explicit ManualModelTimers(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::uint64_t uptimeNanos() const override { return shared_->now; }
  Token schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
    const Token token = ++shared_->next;
    shared_->due.emplace(shared_->now + static_cast<std::uint64_t>(delay.count()) * 1'000'000,
                         std::make_pair(token, std::move(work)));
    return token;
  }
  void cancel(Token token) override {
    for (auto it = shared_->due.begin(); it != shared_->due.end(); ++it) {
      if (it->second.first == token) {
        shared_->due.erase(it);
        return;
      }
    }
  }

  // Moves time on, running each piece of work that falls due on the way.
  static void advance(Shared& shared, std::chrono::milliseconds by) {
    const auto target = shared.now + static_cast<std::uint64_t>(by.count()) * 1'000'000;
    while (!shared.due.empty() && shared.due.begin()->first <= target) {
      auto entry = shared.due.extract(shared.due.begin());
      shared.now = entry.key();
      entry.mapped().second();
    }
    shared.now = target;
  }
  // The delay of the earliest scheduled work, if any.
  static std::optional<std::chrono::milliseconds> nextDelay(const Shared& shared) {
    if (shared.due.empty()) return std::nullopt;
    return std::chrono::milliseconds((shared.due.begin()->first - shared.now) / 1'000'000);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A fixed identity, or a fixed failure, for the model's keychain read.
class FixedIdentityStore final : public AppleDeviceIdentityStore {
 public:
  explicit FixedIdentityStore(std::expected<AppleDeviceIdentity, AppleIdentityError> result)
      : result_(std::move(result)) {}
  std::expected<AppleDeviceIdentity, AppleIdentityError> loadOrCreate() override {
    std::lock_guard lock(mutex_);
    ++loads_;
    return result_;
  }
  int loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<AppleDeviceIdentity, AppleIdentityError> result_;
  int loads_ = 0;
};

// Records what the model asked; the test answers as the engine would, its reports turned into the
// facade's snapshots as the real engine's are.
struct FakeEngine final : KeloEngineFacade {
  // What the engine was set up with, and where the test reports as the engine.
  struct Setup {
    std::string deviceID;
    bool enableManagedRelay = false;
    std::optional<KeloObservationEndpoint> punchObservation;
    KeloEngineReports events;
  };

  explicit FakeEngine(KeloEngineFacade::Setup s)
      : facadeEvents(s.events),
        setup{s.deviceID, s.enableManagedRelay, s.punchObservation,
              KeloEngineReports::translating(std::move(s.events),
                                             []() -> SessionE2EStore& { return SessionE2EStore::shared(); })} {}

  bool startGateway(const std::string& host, std::uint16_t port, const std::optional<std::string>& code) override {
    started = {host, port};
    expectedCode = code;
    return true;
  }
  void stopGatewayAndQuiesce(double, Quiesced completion) override {
    ++quiesceRequests;
    if (answerQuiesce) completion(KeloQuiescence::quiesced);
    else heldQuiesce = std::move(completion);
  }
  void shutdown(double, Quiesced completion) override {
    ++shutdowns;
    completion(KeloQuiescence::quiesced);
  }
  void stopViewer() override { ++stopViewers; }
  void connect(std::string code, std::string password, std::uint32_t sessionID, std::optional<KeloViewerOptions>,
               SessionRouteMode mode, bool automatic, UUID owner, std::optional<UUID>, Completion completion) override {
    connects.push_back({code, password, sessionID, mode, automatic, owner});
    completion(commandResultOf(connectRefusal));
  }
  void resolveAlias(std::string alias, UUID requestID,
                    std::function<void(std::expected<std::string, KeloAliasError>)> completion) override {
    aliasLookups.push_back({alias, requestID});
    aliasCompletions.push_back(std::move(completion));
  }
  void cancelAliasLookup(UUID requestID) override { cancelledLookups.push_back(requestID); }
  void changeAlias(std::string alias, std::string password, KeloAliasOperation operation, UUID requestID,
                   std::function<void(std::expected<std::string, KeloAliasError>)> completion) override {
    aliasChanges.push_back({std::move(alias), std::move(password), operation, requestID, std::move(completion)});
  }
  void cancelAliasChange(UUID requestID) override { cancelledChanges.push_back(requestID); }
  void requestWake(std::string target, UUID requestID, std::function<void(GatewayWakeResult)> completion) override {
    wakeRequests.push_back({std::move(target), requestID, std::move(completion)});
  }
  void cancelWake(UUID requestID) override { cancelledWakes.push_back(requestID); }
  bool setAudioEnabled(bool enabled) override {
    audioEnabled = enabled && audioAvailable;
    return !enabled || audioAvailable;
  }
  // The engine's audio as `audio` says, switched as the model asked.
  KeloAudioSnapshot audioSnapshot() const override {
    auto snapshot = audio;
    snapshot.enabled = audioEnabled;
    return snapshot;
  }
  // Kept as the bodies the real engine sends.
  void sendInput(ViewerInputEvent event, Completion completion) override {
    inputs.push_back(encodeViewerInput(event).value());
    completion(commandResultOf(inputRefusal));
  }
  void requestInputBackend(bool hardware) override { backendRequests.push_back(hardware); }
  void selectDisplay(int index, Completion completion) override {
    displayRequests.push_back(index);
    completion(commandResultOf(displayRefusal));
  }
  void approveIncoming(UUID promptID, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
                       std::optional<KeloIncomingClipboardSelection> clipboard) override {
    approvals.push_back({promptID, inputRequested});
    approvedFiles.push_back(std::move(files));
    clipboardSelections.push_back(std::move(clipboard));
  }
  std::vector<std::optional<KeloIncomingClipboardSelection>> clipboardSelections;
  void rejectIncoming(UUID promptID) override { rejections.push_back(promptID); }
  void stopIncoming() override { ++incomingStops; }
  void stopIncomingFiles() override { ++fileStops; }
  void stopIncomingClipboard() override { ++clipboardStops; }
  // The clipboard: sends are answered by `clipboardRefusal`; target requests, pastes and downloads
  // wait for the test to answer them.
  void sendClipboard(PSCClipboardContent content, Completion completion) override {
    clipboardSends.push_back(std::move(content));
    completion(commandResultOf(clipboardRefusal));
  }
  void requestFileClipboardTarget(std::function<void(std::expected<std::uint64_t, PSCDataError>)> completion) override {
    targetRequests.push_back(std::move(completion));
  }
  void cancelFileClipboardTarget(std::uint64_t id) override { cancelledTargets.push_back(id); }
  void pasteClipboardFiles(std::vector<std::filesystem::path> files, KeloFileClipboardTarget target,
                           std::function<void(bool)> completion) override {
    pastes.push_back({std::move(files), std::move(target), std::move(completion)});
  }
  void downloadClipboardFiles(KeloFileClipboardOffer offer, std::filesystem::path folder,
                              std::function<void(bool)> completion) override {
    downloads.push_back({std::move(offer), std::move(folder), std::move(completion)});
  }
  void cancelFileTransfer() override { ++transferCancels; }
  // The file browser's requests, each recorded and answered by `fileAnswer`.
  struct FileRequest {
    std::string kind;  // "list", "home", "upload", "uploadMany", "uploadTree", "download", "downloadTree"
    std::string path;  // the listed path, or the remote folder
    std::vector<std::filesystem::path> local;  // sources, or the destination
    std::vector<KeloFileEntry> entries;
  };
  bool fileRequest(FileRequest request) {
    fileRequests.push_back(std::move(request));
    return fileAnswer;
  }
  bool listFiles(std::optional<std::string> path) override {
    return fileRequest({path ? "list" : "home", path.value_or(""), {}, {}});
  }
  bool uploadFile(std::filesystem::path source, std::string folder) override {
    return fileRequest({"upload", std::move(folder), {std::move(source)}, {}});
  }
  bool uploadFiles(std::vector<std::filesystem::path> sources, std::string folder) override {
    return fileRequest({"uploadMany", std::move(folder), std::move(sources), {}});
  }
  bool uploadFolders(std::vector<std::filesystem::path> sources, std::string folder) override {
    return fileRequest({"uploadTree", std::move(folder), std::move(sources), {}});
  }
  bool downloadFile(KeloFileEntry entry, std::string folder, std::filesystem::path destination) override {
    return fileRequest({"download", std::move(folder), {std::move(destination)}, {std::move(entry)}});
  }
  bool downloadSelection(std::vector<KeloFileEntry> entries, std::string folder,
                         std::filesystem::path destinationFolder) override {
    return fileRequest({"downloadTree", std::move(folder), {std::move(destinationFolder)}, std::move(entries)});
  }
  std::vector<FileRequest> fileRequests;
  bool fileAnswer = true;
  struct Paste {
    std::vector<std::filesystem::path> files;
    KeloFileClipboardTarget target;
    std::function<void(bool)> completion;
  };
  struct Download {
    KeloFileClipboardOffer offer;
    std::filesystem::path folder;
    std::function<void(bool)> completion;
  };
  std::vector<PSCClipboardContent> clipboardSends;
  std::error_code clipboardRefusal;
  std::vector<std::function<void(std::expected<std::uint64_t, PSCDataError>)>> targetRequests;
  std::vector<std::uint64_t> cancelledTargets;
  std::vector<Paste> pastes;
  std::vector<Download> downloads;
  int transferCancels = 0;

  std::vector<std::pair<UUID, bool>> approvals;
  std::vector<std::optional<KeloIncomingFileSelection>> approvedFiles;  // beside each approval
  std::vector<UUID> rejections;
  int incomingStops = 0;
  int fileStops = 0;
  int clipboardStops = 0;
  std::vector<Bytes> inputs;
  std::error_code inputRefusal;
  std::vector<bool> backendRequests;
  std::vector<int> displayRequests;
  std::error_code displayRefusal;
  bool audioAvailable = true;
  KeloAudioSnapshot audio = [] {
    KeloAudioSnapshot allowed;
    allowed.bound = allowed.permitted = true;
    return allowed;
  }();

  struct Connect {
    std::string code;
    std::string password;
    std::uint32_t sessionID;
    SessionRouteMode mode;
    bool automatic;
    UUID owner;
  };
  std::vector<Connect> connects;
  std::error_code connectRefusal;
  std::vector<std::pair<std::string, UUID>> aliasLookups;
  std::vector<std::function<void(std::expected<std::string, KeloAliasError>)>> aliasCompletions;
  std::vector<UUID> cancelledLookups;
  struct AliasChange {
    std::string alias;
    std::string password;
    KeloAliasOperation operation;
    UUID id;
    std::function<void(std::expected<std::string, KeloAliasError>)> completion;
  };
  std::vector<AliasChange> aliasChanges;
  std::vector<UUID> cancelledChanges;
  struct WakeRequest {
    std::string target;
    UUID id;
    std::function<void(GatewayWakeResult)> completion;
  };
  std::vector<WakeRequest> wakeRequests;
  std::vector<UUID> cancelledWakes;
  bool audioEnabled = false;

  // A gateway connection as the engine reports it; the test withdraws it through the result.
  struct Connection final : KeloGatewayConnection {
    explicit Connection(bool verified) : verified(verified) {}
    bool valid() const override { return live; }
    bool certificateVerified() const override { return live && verified; }
    bool verified;
    std::atomic<bool> live{true};
  };
  std::shared_ptr<Connection> reportConnection(bool verified) {
    auto connection = std::make_shared<Connection>(verified);
    if (facadeEvents.onGatewayConnection) facadeEvents.onGatewayConnection(connection);
    return connection;
  }

  void report(const KeloDirectViewerState& state) { setup.events.onState(state); }

  // The application's callbacks as they were given, for reports the test makes in the facade's
  // own values.
  KeloEngineFacade::Events facadeEvents;
  Setup setup;
  std::optional<std::pair<std::string, std::uint16_t>> started;
  std::optional<std::string> expectedCode;
  bool answerQuiesce = true;
  Quiesced heldQuiesce;
  int quiesceRequests = 0;
  int shutdowns = 0;
  int stopViewers = 0;
};

inline AppleDeviceIdentity testIdentity() {
  return *AppleDeviceIdentity::make("apple-5f0c2a64-8f0e-4c0b-9a57-2b7f4e0c9d11",
                                    std::string(64, 'a'), "5f0c2a64-8f0e-4c0b-9a57-2b7f4e0c9d11");
}

struct RegisteredModelOptions {
  bool observation = false;          // an observation endpoint, so DP and AUTO may start
  UserDefaults* defaults = nullptr;  // none: the standard defaults
  ClipboardAccess clipboard{};       // this computer's clipboard; none: one that refuses
  PeerPasswordCoordinator* peerPasswords = nullptr;  // none: the model's own, in memory
};

// A model on a FakeEngine, registered with a development gateway and ready under kOwnCode, its
// delays on hand-moved time.
struct RegisteredModel {
  static constexpr const char* kOwnCode = "555666777";

  explicit RegisteredModel(RegisteredModelOptions options = RegisteredModelOptions()) {
    modelTestApplication();
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<FixedIdentityStore>(testIdentity());
    dependencies.engines = [this](KeloEngineFacade::Setup setup) {
      engine = std::make_shared<FakeEngine>(std::move(setup));
      return engine;
    };
    dependencies.timers = std::make_unique<ManualModelTimers>(time);
    dependencies.defaults = options.defaults;
    // Without a settings file of the test's own, the device book and alias history stay in memory.
    if (!options.defaults) {
      dependencies.devicePersistence = std::make_unique<MemorySavedDevicesPersistence>();
      dependencies.ownAliasPersistence = std::make_unique<MemorySavedDevicesPersistence>();
    }
    dependencies.wallClock = [this] { return nowMillis; };
    dependencies.clipboard = std::move(options.clipboard);
    dependencies.peerPasswords = options.peerPasswords;
    if (options.observation) dependencies.punchObservation = KeloObservationEndpoint{"127.0.0.1", 34783};
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    model->registration().registerGateway("127.0.0.1", 9000);
    EXPECT_TRUE(pumpUntil([&] { return engine != nullptr; }));
    report(KeloDirectViewerState::ready(kOwnCode));
  }

  // Lets the posted reports run.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  void report(const KeloDirectViewerState& state) {
    engine->report(state);
    flush();
  }
  void incoming(const KeloIncomingState& state) {
    engine->setup.events.onIncomingState(state);
    flush();
  }
  void advance(std::chrono::milliseconds by) {
    ManualModelTimers::advance(*time, by);
    flush();
  }

  std::shared_ptr<ManualModelTimers::Shared> time = std::make_shared<ManualModelTimers::Shared>();
  std::int64_t nowMillis = 1'765'000'000'000;  // the wall clock, in milliseconds since 1970
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<ViewerSessionModel> model;
};

}  // namespace velmora::testing
