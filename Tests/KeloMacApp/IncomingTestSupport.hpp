#pragma once

// A model whose engine is a fake, for the host windows' tests, with the clock, the delayed work
// and the input probe in the test's hands.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacApp/MacIncomingWindows.hpp"
#include "KeloMacApp/WinIncomingApprovalView.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora::testing {

using Object = JSONValue::Object;

inline constexpr std::uint32_t kViewerCode = 123456789;
inline constexpr std::uint32_t kHostCode = 555666777;

struct Hosting : RegisteredModel {
  IncomingWindowClock clock() {
    IncomingWindowClock c;
    c.now = [this] { return now; };
    c.after = [this](int milliseconds, std::function<void()> work) {
      pending.push_back({milliseconds, std::move(work)});
    };
    c.ticks = false;
    return c;
  }
  // The display takes injected input while `injection` is set.
  MacPermissionModel::Check injectionCheck() {
    return [this] { return injection.load() ? X11PermissionStatus::granted : X11PermissionStatus::notGranted; };
  }
  WinIncomingApprovalView::Options approvalOptions() { return {clock(), injectionCheck(), {}}; }

  // Runs the delayed work queued so far, in order; returns the delays it ran.
  std::vector<int> runPending() {
    std::vector<int> delays;
    auto work = std::move(pending);
    pending.clear();
    for (auto& [delay, job] : work) {
      delays.push_back(delay);
      job();
    }
    flush();
    return delays;
  }
  // Seconds after the model first saw the request.
  void at(double seconds) { now = model->incoming().state().startedAt.addMSecs(static_cast<qint64>(seconds * 1000)); }

  static KeloIncomingPrompt prompt(std::uint32_t session, SessionRouteMode route = SessionRouteMode::direct) {
    KeloIncomingPrompt p;
    p.id = *UUID::random();
    p.sessionID = session;
    p.viewerCode = kViewerCode;
    p.hostCode = kHostCode;
    p.route = route;
    return p;
  }

  QDateTime now = QDateTime::currentDateTime();
  std::vector<std::pair<int, std::function<void()>>> pending;
  std::atomic<bool> injection{true};
};

template <typename T = QAbstractButton>
inline T* child(QWidget& window, const char* name) {
  auto* found = window.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

inline QString text(QWidget& window, const char* name) {
  auto* label = child<QLabel>(window, name);
  return label ? label->text() : QString();
}

// The host end of a key agreement with a viewer store of the test's own, as the gateway exchange
// leaves it; returns the code the viewer computed.
inline std::string agreeWithViewer(std::uint32_t session) {
  Object fields{{"kind", "session.init"},
                {"sessionId", static_cast<std::int64_t>(session)},
                {"srcUniqueId", static_cast<std::int64_t>(kViewerCode)},
                {"destUniqueId", static_cast<std::int64_t>(kHostCode)},
                {"passwordHash", "legacy"},
                {"mode", "DP"}};
  SessionE2EStore viewer;
  EXPECT_TRUE(viewer.offer(fields, kViewerCode).has_value());
  EXPECT_TRUE(SessionE2EStore::shared().accept(fields, kHostCode, {}).has_value());
  Object ack{{"kind", "session.init.ack"},
             {"sessionId", static_cast<std::int64_t>(session)},
             {"srcUniqueId", static_cast<std::int64_t>(kHostCode)},
             {"destUniqueId", static_cast<std::int64_t>(kViewerCode)}};
  EXPECT_TRUE(SessionE2EStore::shared().ack(ack).has_value());
  EXPECT_TRUE(viewer.finish(ack).has_value());
  return viewer.verificationCode(session, false);
}

}  // namespace velmora::testing
