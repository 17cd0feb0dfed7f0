// Control records on the model: the recent-record ring, the heartbeat that restores the reconnect
// backoff, the control log, the snapshot and its export, and that no secret reaches any of them.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/ControlDiagnosticsModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/KeloDiagnosticsExport.hpp"
#include "KeloAppleUI/KeloDiagnosticsView.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacCore/BuildInfo.hpp"
#include "KeloMacCore/Gateway/GatewayRelayDiagnostic.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/DiagnosticSnapshotFixtures.hpp"
#include "Support/LogCapture.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ManualModelTimers;
using Phase = KeloControlDiagnostic::Phase;

constexpr std::uint64_t kSecond = 1'000'000'000;
// The device's secret seed and a relayed message's credentials: they must show up nowhere.
constexpr const char* kSeed = "c0ffee5eedc0ffee5eedc0ffee5eedc0ffee5eedc0ffee5eedc0ffee5eed1234";
constexpr const char* kSecret = "Sup3rSecretPSK-0d1f";

// Holds one model wired to a fixed identity, fake engines and hand-driven timers. The tests play
// the engine: they call the event callbacks the model passed in, then let the event loop run. The
// engine factory captures this, so a Harness that was moved would leave the model pushing engines
// into the old object.
struct Harness {
  Harness() {
    // Comes first so that the application whose events flush() processes is in place before the
    // model is built.
    testing::modelTestApplication();
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<testing::FixedIdentityStore>(*AppleDeviceIdentity::make(
        "apple-5f0c2a64-8f0e-4c0b-9a57-2b7f4e0c9d11", kSeed, "5f0c2a64-8f0e-4c0b-9a57-2b7f4e0c9d11"));
    // The model and the engines vector share ownership of each engine. The newest is
    // engines.back(), and a replaced one stays alive here, so a test can still fire its callbacks
    // after the model has moved on.
    dependencies.engines = [this](KeloEngineFacade::Setup setup) {
      engines.push_back(std::make_shared<testing::FakeEngine>(std::move(setup)));
      return engines.back();
    };
    // Shares the clock in time with the model, so reconnect delays and heartbeat ages depend on
    // advance() and not on real waiting.
    dependencies.timers = std::make_unique<ManualModelTimers>(time);
    dependencies.launch.defaultGatewayHost = "127.0.0.1";
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
  }
  // Three passes instead of one leave room for an event whose handling posts another.
  void flush() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }
  // Waits for the engine count to grow before ready() uses engines.back(); otherwise a second
  // registration would mark the old engine as ready. A failed ASSERT leaves just this helper, and
  // the calling test runs on.
  void registerAndReady(const std::string& code = "123456789") {
    const auto before = engines.size();
    model->registration().registerGateway("127.0.0.1", 9000);
    ASSERT_TRUE(testing::pumpUntil([&] { return engines.size() > before; }));
    ready(code);
  }
  // Needs at least one engine, since back() on an empty vector is undefined. The default code is
  // the one the heartbeat cases treat as the registered code.
  void ready(const std::string& code = "123456789") {
    engines.back()->setup.events.onState(KeloDirectViewerState::ready(code));
    flush();
  }
  void fail() {
    engines.back()->setup.events.onState(KeloDirectViewerState::failed("gateway_closed"));
    flush();
  }
  // Reports a record the way the engine does, from its own callback.
  void report(const KeloControlDiagnostic& record) {
    engines.back()->setup.events.onDiagnostic(record);
    flush();
  }
  // Fails and reconnects `count` times, leaving the new engine ready.
  void useUpAttempts(int count) {
    // Each round needs a timer pending after fail(), because the result of nextDelay() is
    // dereferenced unchecked. Advancing by exactly that delay fires the reconnect without letting
    // extra time pass.
    for (int i = 0; i < count; ++i) {
      fail();
      // Counted after the failure and before the clock moves, so the one extra engine must come
      // from the reconnect timer and not from fail() itself.
      const auto before = engines.size();
      ManualModelTimers::advance(*time, *ManualModelTimers::nextDelay(*time));
      flush();
      ASSERT_EQ(engines.size(), before + 1);
      ready();
    }
  }

  // Declared before the model, as is engines, so that both outlive it: members are destroyed in
  // reverse order, and the model's timers and engine factory refer to them.
  std::shared_ptr<ManualModelTimers::Shared> time = std::make_shared<ManualModelTimers::Shared>();
  std::vector<std::shared_ptr<testing::FakeEngine>> engines;
  std::unique_ptr<ViewerSessionModel> model;
};

// The session id serves as a serial number, which makes lost or reordered records show up in the
// ring and in the rendered lines.
KeloControlDiagnostic numbered(std::uint32_t session) {
  KeloControlDiagnostic record(Phase::relayReceived);
  record.sessionID = session;
  return record;
}

TEST(ViewerSessionModelDiagnostics, RingKeepsTheNewestTwoHundredInOrder) {
  Harness h;
  QSignalSpy lines(&h.model->diagnostics(), &ControlDiagnosticsModel::changed);
  // One record more than the ring holds: record 1 is pushed out, leaving 2 to 201. Records and
  // their JSON lines are checked separately because both lists have to drop the same entry.
  for (std::uint32_t i = 1; i <= 201; ++i) h.model->recordDiagnostic(numbered(i));
  ASSERT_EQ(h.model->diagnostics().state().records.size(), 200u);
  ASSERT_EQ(h.model->diagnostics().state().lines.size(), 200);
  EXPECT_EQ(h.model->diagnostics().state().records.front().sessionID, 2u) << "the first record is gone";
  EXPECT_EQ(h.model->diagnostics().state().records.back().sessionID, 201u);
  EXPECT_EQ(h.model->diagnostics().state().lines.front(), R"({"phase":"relayReceived","sessionID":2})");
  EXPECT_EQ(h.model->diagnostics().state().lines.back(), R"({"phase":"relayReceived","sessionID":201})");
  // One signal for each record, also for the last one, which evicts and appends in a single
  // change.
  EXPECT_EQ(lines.count(), 201);
}

// Sends one record from a replaced engine and one from the current engine. Both pass through the
// control log, but the ring takes just the second, so logging has to happen before the check for a
// current registration.
TEST(ViewerSessionModelDiagnostics, EngineRecordsAreLoggedThenKeptOnlyForTheCurrentRegistration) {
  Harness h;
  LogCapture log;
  h.registerAndReady();
  // Copies the shared pointer, because the next registration pushes into the vector and could
  // invalidate a reference to its last element.
  auto old = h.engines.back();
  h.registerAndReady("222333444");
  KeloControlDiagnostic stale(Phase::gatewayClosed);
  stale.reason = KeloControlDiagnostic::Reason::gateway_closed;
  old->setup.events.onDiagnostic(stale);
  h.report(KeloControlDiagnostic(Phase::registrationAccepted));
  ASSERT_EQ(h.model->diagnostics().state().lines.size(), 1) << "a replaced registration's record is dropped";
  EXPECT_EQ(h.model->diagnostics().state().lines.front(), R"({"phase":"registrationAccepted"})");
  EXPECT_EQ(log.count("control"), 2u) << "both records are logged";
  EXPECT_TRUE(log.contains(stale.jsonLine()));
}

// Uses up two reconnect attempts, feeds in one heartbeat and fails again. The attempt number in
// the message then tells the outcome: 1/6 if the backoff was restored, 3/6 if it simply went on
// counting.
TEST(ViewerSessionModelDiagnostics, OnlyAHealthyHeartbeatRestoresTheReconnectBackoff) {
  struct Case {
    const char* name;
    std::int64_t answeredAfterReady;  // ms
    std::int64_t ageWhenSeen;          // ms
    std::optional<std::uint32_t> localCode;
    bool suspended;
    bool reset;
  };
  // The cases sit on both sides of each limit. An answer 30,000 ms after ready counts and 29,999
  // does not; an age of 29,999 ms counts and 30,000 does not. The code must also equal the
  // registered one, so a missing code fails as well.
  const std::vector<Case> cases{
      {"healthy", 30'000, 0, 123456789u, false, true},
      {"old but fresh", 60'000, 29'999, 123456789u, false, true},
      {"answered too soon after ready", 29'999, 0, 123456789u, false, false},
      {"answered 30 s ago", 30'000, 30'000, 123456789u, false, false},
      {"another code", 30'000, 0, 123456780u, false, false},
      {"no code", 30'000, 0, std::nullopt, false, false},
      {"while suspended", 30'000, 0, 123456789u, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.registerAndReady();
    h.useUpAttempts(2);
    // Read after the attempts are used up, because the last engine became ready at this moment and
    // the 30 s are measured from there, not from the first registration.
    const auto readyAt = h.time->now;
    // Moves the clock to the moment the record is seen. For "old but fresh" that is 60,000 +
    // 29,999 = 89,999 ms after ready, while the heartbeat itself is stamped at 60,000.
    ManualModelTimers::advance(*h.time, std::chrono::milliseconds(c.answeredAfterReady + c.ageWhenSeen));
    if (c.suspended) h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::systemSleep);
    KeloControlDiagnostic heartbeat(Phase::gatewayHeartbeatAccepted);
    heartbeat.localCode = c.localCode;
    // The manual clock counts nanoseconds and the record wants milliseconds, so the offset is
    // scaled up by 1,000,000, added, and the sum divided down again.
    heartbeat.heartbeatResponseUptimeMillis =
        (readyAt + static_cast<std::uint64_t>(c.answeredAfterReady) * 1'000'000) / 1'000'000;
    h.model->recordDiagnostic(heartbeat);
    EXPECT_EQ(h.model->diagnostics().state().records.size(), 1u) << "every record is kept";
    if (c.suspended) continue;  // the suspension itself drops the registration
    h.fail();
    EXPECT_EQ(
        h.model->registration().state().reconnectMessage.startsWith(c.reset ? "서버 재접속 1/6" : "서버 재접속 3/6"),
        true)
        << h.model->registration().state().reconnectMessage.toStdString();
  }
}

// The heartbeat has the right code and comes 31 s after ready, so its unusable time is the one
// thing that can stop it from restoring the backoff. After one used attempt the next failure must
// therefore read 2/6.
TEST(ViewerSessionModelDiagnostics, HeartbeatWithAnUnconvertibleTimeChangesNothing) {
  Harness h;
  h.registerAndReady();
  h.useUpAttempts(1);
  ManualModelTimers::advance(*h.time, 31s);
  KeloControlDiagnostic heartbeat(Phase::gatewayHeartbeatAccepted);
  heartbeat.localCode = 123456789;
  // The smallest millisecond value whose nanoseconds do not fit in 64 bits: 18,446,744,073,710
  // times 1,000,000 passes the maximum. A wrapped product would be 448,384 ns, a plausible looking
  // early time, so the conversion has to detect the overflow.
  heartbeat.heartbeatResponseUptimeMillis = std::numeric_limits<std::uint64_t>::max() / 1'000'000 + 1;
  h.model->recordDiagnostic(heartbeat);
  h.fail();
  EXPECT_TRUE(h.model->registration().state().reconnectMessage.startsWith("서버 재접속 2/6"));
}

// A request record that names a route must not change the route on display while no viewer is
// shown. It still goes into the ring like other records.
TEST(ViewerSessionModelDiagnostics, RequestRecordWithoutAShownViewerLeavesTheRoute) {
  Harness h;
  h.registerAndReady();
  KeloControlDiagnostic requested(Phase::viewerRequested);
  requested.route = SessionRouteMode::tcpPunch;
  requested.sessionID = 7;
  h.model->recordDiagnostic(requested);
  EXPECT_EQ(h.model->viewer().requestedRoute(), "D");
  EXPECT_EQ(h.model->diagnostics().state().records.size(), 1u);
}

TEST(ViewerSessionModelDiagnostics, SnapshotReadsTheModelAtTheGivenTime) {
  Harness h;
  auto at = [](std::int64_t ms) { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
  // Millisecond 0 is refused as an invalid clock and millisecond 1 is accepted, which fixes the
  // lower end of the range. Both are tried before any registration, so a snapshot does not need
  // one.
  auto refused = h.model->diagnostics().snapshot(at(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KeloDiagnosticSnapshot::SnapshotError::invalidClock);
  ASSERT_TRUE(h.model->diagnostics().snapshot(at(1)));

  h.registerAndReady("987654321");
  h.report(KeloControlDiagnostic(Phase::registrationAccepted));
  auto snapshot = h.model->diagnostics().snapshot(at(1'765'000'000'123));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->capturedAtMillis(), 1'765'000'000'123);
  EXPECT_TRUE(snapshot->gatewayReady());
  EXPECT_EQ(snapshot->localCode(), 987654321u);
  EXPECT_FALSE(snapshot->hasLocalError());
  EXPECT_FALSE(snapshot->viewerSessionID());
  // The expected value goes through the same version() conversion as the snapshot, so the test
  // holds for whatever version the build carries.
  EXPECT_EQ(snapshot->appVersion(), KeloDiagnosticSnapshot::version(std::string(buildinfo::kShortVersion)));
  ASSERT_EQ(snapshot->diagnostics().size(), 1u);
  EXPECT_EQ(snapshot->diagnostics()[0].phase, Phase::registrationAccepted);

  // The file name is the prefix followed by the capture time in milliseconds, so the clock value
  // passed in decides it. A refused snapshot turns into the notice text for the user instead of an
  // error code.
  auto document = KeloDiagnosticsExport::prepare(h.model->diagnostics(), at(1'765'000'000'123));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->filename, "Velmora-diagnostics-1765000000123");
  EXPECT_FALSE(KeloDiagnosticsExport::prepare(h.model->diagnostics(), at(0)));
  EXPECT_EQ(KeloDiagnosticsExport::prepare(h.model->diagnostics(), at(0)).error(),
            KeloDiagnosticsExport::notBuiltText());
}

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KeloDiagnosticsExport, FullestSnapshotIsSavedWhole) {
  testing::modelTestApplication();
  test::TempDirectory folder;
  auto document = KeloDiagnosticDocument::make(KeloDiagnosticSnapshot::make(testing::widestSnapshotInput()));
  ASSERT_TRUE(document) << document.error().toStdString();
  EXPECT_TRUE(document->filename.startsWith("Velmora-diagnostics-"));
  // The widest input carries a 15-character time, two more than a present-day millisecond time
  // has, so the name is tested at its longest too.
  EXPECT_EQ(document->filename.size(), QString("Velmora-diagnostics-").size() + 15);
  const auto path = folder.path() / "diagnostics.json";
  EXPECT_EQ(KeloDiagnosticsExport::save(*document, QString::fromStdString(path.string())),
            KeloDiagnosticsExport::savedText());
  const auto bytes = readAll(path);
  EXPECT_EQ(bytes, document->bytes.toStdString()) << "the file holds exactly the encoded snapshot";
  EXPECT_LE(bytes.size(), KeloDiagnosticSnapshot::byteLimit);
  EXPECT_TRUE(JSONValue::parse(bytes));
}

TEST(KeloDiagnosticsExport, TheFileIsTheOwnersOnlyWhateverTheUmaskOrTheFileItReplaces) {
  testing::modelTestApplication();
  test::TempDirectory folder;
  auto document = KeloDiagnosticDocument::make(KeloDiagnosticSnapshot::make(testing::widestSnapshotInput()));
  ASSERT_TRUE(document);
  namespace fs = std::filesystem;
  // A file that already exists with every permission bit set: saving over it must not inherit
  // those bits.
  const auto replaced = folder.path() / "replaced.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its permissions are changed.
  std::ofstream(replaced) << "{}";
  fs::permissions(replaced, fs::perms::all);
  // With a zero umask the system masks nothing, so owner read and write can come only from save()
  // itself. The umask belongs to the whole process and must be put back; the loop uses EXPECT, not
  // ASSERT, so that a failure still reaches the restoring line.
  const mode_t previous = ::umask(0);
  for (const auto& target : {folder.path() / "new.json", replaced}) {
    SCOPED_TRACE(target.filename().string());
    EXPECT_EQ(KeloDiagnosticsExport::save(*document, QString::fromStdString(target.string())),
              KeloDiagnosticsExport::savedText());
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  ::umask(previous);
}

TEST(KeloDiagnosticsExport, RefusalsLeaveNoFileAndSayWhy) {
  testing::modelTestApplication();
  test::TempDirectory folder;
  // Too large or impossible to build: nothing to save.
  for (auto error : {KeloDiagnosticSnapshot::SnapshotError::tooLarge, KeloDiagnosticSnapshot::SnapshotError::invalidClock}) {
    // make() takes a snapshot or its error, so the error can be handed in directly without
    // building an oversized snapshot. Both errors end in the same text.
    auto refused = KeloDiagnosticDocument::make(std::unexpected(error));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "진단 정보를 만들지 못했습니다. 시스템 시간과 앱 상태를 확인하세요.");
  }

  auto document = KeloDiagnosticDocument::make(KeloDiagnosticSnapshot::make(testing::widestSnapshotInput()));
  ASSERT_TRUE(document);
  // A folder that cannot hold the file: missing, or a plain file in its place.
  const auto plainFile = folder.path() / "not-a-folder";
  std::ofstream(plainFile) << "x";
  for (const auto& target : {folder.path() / "missing" / "diagnostics.json", plainFile / "diagnostics.json"}) {
    EXPECT_EQ(KeloDiagnosticsExport::save(*document, QString::fromStdString(target.string())),
              "진단 정보를 저장하지 못했습니다. 저장 위치의 권한과 여유 공간을 확인하세요.");
    // Looking below a plain file counts as not found, so exists() returns false here instead of
    // throwing.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  EXPECT_EQ(KeloDiagnosticsExport::save(*document, QString()), KeloDiagnosticsExport::saveFailedText());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) left.push_back(entry.path().filename());
  // The listing would also show a "missing" folder, so this proves too that save() does not create
  // parent folders.
  EXPECT_EQ(left, std::vector<std::string>{"not-a-folder"}) << "no partial or temporary file stays behind";
}

// Sends credentials in through a relayed message and looks for them at each place a record ends
// up: the lines, the exported file and the log.
TEST(ViewerSessionModelDiagnostics, NoSecretReachesTheLogTheLinesOrTheExport) {
  Harness h;
  LogCapture log;
  h.registerAndReady();
  // A relayed message that carries credentials: its record keeps only codes, ids and enumerations.
  const std::string body = std::string(R"({"kind":"session.init","sessionId":9,"srcUniqueId":123456789,)") +
                           R"("password":")" + kSecret + R"(","psk":")" + kSecret + R"(","reason":")" + kSecret +
                           R"("})";
  // The same message is tried as a parsed object and as a string that holds the JSON text, since
  // relay data can take either form. The secret also sits in "reason", a field that records do
  // have.
  for (const auto& data : {*JSONValue::parse(body), JSONValue(body)}) {
    auto record = relayDiagnostic(GatewayEvent{"relay", data}, Phase::relayReceived);
    ASSERT_TRUE(record);
    h.report(*record);
  }
  ASSERT_EQ(h.model->diagnostics().state().lines.size(), 2);
  auto document = KeloDiagnosticsExport::prepare(h.model->diagnostics(), std::chrono::system_clock::now());
  ASSERT_TRUE(document);
  test::TempDirectory folder;
  const auto path = folder.path() / "export.json";
  ASSERT_EQ(KeloDiagnosticsExport::save(*document, QString::fromStdString(path.string())),
            KeloDiagnosticsExport::savedText());

  const auto file = readAll(path);
  // A positive check first: the session id did arrive, so the missing secrets below cannot be
  // explained by an empty export.
  EXPECT_NE(file.find("\"sessionID\": 9"), std::string::npos) << file;
  // The field names are searched for as well as the values, so a record that kept an emptied
  // "password" key would fail too.
  for (const std::string& needle :
       {std::string(kSecret), std::string(kSeed), std::string("password"), std::string("psk")}) {
    EXPECT_EQ(file.find(needle), std::string::npos) << needle;
    EXPECT_FALSE(h.model->diagnostics().state().lines.join('\n').contains(QString::fromStdString(needle))) << needle;
    for (const auto& record : log.records()) {
      if (record.category == "control") {
        EXPECT_EQ(record.message.find(needle), std::string::npos) << needle;
      }
    }
  }
  // For the secret and the seed the search covers the captured log as a whole, not just its
  // control category.
  EXPECT_FALSE(log.contains(kSecret));
  EXPECT_FALSE(log.contains(kSeed));
}

// The view over a model with `count` records, saving wherever `choose` says.
struct ViewFixture {
  explicit ViewFixture(int count) {
    // The records go in before the view exists, so the view has to pick up what the model already
    // holds and not just later changes.
    for (int i = 1; i <= count; ++i) h.model->recordDiagnostic(numbered(static_cast<std::uint32_t>(i)));
    view = std::make_unique<KeloDiagnosticsView>(h.model->diagnostics());
    view->resize(560, view->sizeHint().height());
    // Stands in for the save dialog. It notes the view's message and button state at the moment of
    // asking, which cannot be seen from outside afterwards, and answers with choice; an empty
    // choice means the user cancelled.
    view->setLocationChooser([this](QWidget*, const KeloDiagnosticDocument& document) {
      ++asked;
      messageWhenAsked = view->message();
      buttonEnabledWhenAsked = view->exportButton()->isEnabled();
      offered = document.filename;
      return choice;
    });
  }
  QLabel* result() const { return view->findChild<QLabel*>("diagnostics-export-result"); }

  // Declared before the view, so the view is destroyed first and does not outlive the model it
  // shows.
  Harness h;
  std::unique_ptr<KeloDiagnosticsView> view;
  QString choice;
  int asked = 0;
  QString messageWhenAsked;
  bool buttonEnabledWhenAsked = true;
  QString offered;
};

TEST(KeloDiagnosticsView, ShowsTheLastEightyLinesOrThePlaceholder) {
  ViewFixture empty(0);
  EXPECT_EQ(empty.view->linesText(), "아직 연결 기록이 없습니다.");
  // isVisibleTo() asks whether the label would show if its parent did, so it works although the
  // view is never shown.
  EXPECT_FALSE(empty.result()->isVisibleTo(empty.view.get())) << "no result line before an export";

  ViewFixture full(200);
  const auto shown = full.view->linesText().split('\n');
  // Of 200 records the last 80 remain, which are numbers 121 to 200.
  ASSERT_EQ(shown.size(), 80);
  EXPECT_EQ(shown.front(), R"({"phase":"relayReceived","sessionID":121})");
  EXPECT_EQ(shown.back(), R"({"phase":"relayReceived","sessionID":200})");
  full.h.model->recordDiagnostic(numbered(201));
  EXPECT_TRUE(full.view->linesText().endsWith(R"("sessionID":201})")) << "follows the model";
}

// Runs four exports on one view: saved, refused for the clock, cancelled, and failed on a missing
// folder. The order matters, since each step checks that the notice of the one before is replaced.
TEST(KeloDiagnosticsView, ExportSavesCancelsAndRefuses) {
  ViewFixture f(3);
  test::TempDirectory folder;
  const auto path = folder.path() / "saved.json";
  f.choice = QString::fromStdString(path.string());
  f.view->exportButton()->click();
  EXPECT_EQ(f.asked, 1);
  EXPECT_FALSE(f.buttonEnabledWhenAsked) << "no second export while the dialog is open";
  EXPECT_TRUE(f.view->exportButton()->isEnabled());
  EXPECT_TRUE(f.offered.startsWith("Velmora-diagnostics-"));
  EXPECT_EQ(f.offered.size(), QString("Velmora-diagnostics-").size() + 13);
  EXPECT_EQ(f.result()->text(), "진단 정보를 저장했습니다.");
  EXPECT_TRUE(f.result()->isVisibleTo(f.view.get()));
  auto saved = JSONValue::parse(readAll(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->findArray("diagnostics")->size(), 3u);

  // A clock outside the snapshot's range: no dialog.
  f.view->setClock([] { return std::chrono::system_clock::time_point(); });
  // The default time point is millisecond 0, which the snapshot refuses. The chooser must not be
  // reached, so asked stays at 1.
  f.view->exportDiagnostics();
  EXPECT_EQ(f.asked, 1);
  EXPECT_EQ(f.view->message(), "진단 정보를 만들지 못했습니다. 시스템 시간과 앱 상태를 확인하세요.");

  // The next export clears that notice before the dialog opens; cancelling leaves no file.
  f.view->setClock([] { return std::chrono::system_clock::now(); });
  f.choice.clear();
  f.view->exportDiagnostics();
  EXPECT_EQ(f.asked, 2);
  EXPECT_TRUE(f.messageWhenAsked.isEmpty());
  EXPECT_EQ(f.view->message(), "진단 정보 저장을 취소했습니다.");

  f.choice = QString::fromStdString((folder.path() / "missing" / "x.json").string());
  f.view->exportDiagnostics();
  EXPECT_EQ(f.view->message(), "진단 정보를 저장하지 못했습니다. 저장 위치의 권한과 여유 공간을 확인하세요.");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
}

TEST(KeloDiagnosticsView, Screenshot) {
  ViewFixture f(120);
  f.view->setClock([] { return std::chrono::system_clock::time_point(); });
  // An export with a refused clock puts the notice on screen without a dialog or a file, so the
  // picture includes the result line.
  f.view->exportDiagnostics();
  f.view->setPalette(Win::darkPalette());
  // The height hint is read again because the result line now takes up room.
  f.view->resize(560, f.view->sizeHint().height());
  f.view->ensurePolished();
  f.view->layout()->activate();
  QImage image(f.view->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Win::surface);
  f.view->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  const auto path = testing::screenshotPath("diagnostics-view.png");
  ASSERT_TRUE(image.save(QString::fromStdString(path.string())));
  // Nothing overlaps: the box, the button, the note and the result line follow one another.
  const auto* button = f.view->exportButton();
  // The button has to start at least 180 pixels down, which keeps that space free for the lines
  // above it.
  EXPECT_GE(button->y(), 180);
  EXPECT_GT(f.result()->y(), button->geometry().bottom());
  EXPECT_LE(f.result()->geometry().bottom(), f.view->height());
}

}  // namespace
}  // namespace velmora
