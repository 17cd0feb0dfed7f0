#pragma once

#include <QString>

#include <array>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {

class MacConnectLaunch;

// What the viewer window shows, decided from the model, the launch record and what the window
// itself has seen; free of widgets so that every rule can be read off a table.
struct ViewerWindowPages final {
  ViewerWindowPages() = delete;

  enum class Page { session, password, connecting, failure };

  struct Facts {
    bool viewerVisible = false;
    OutgoingViewerModel::Phase phase = OutgoingViewerModel::Phase::idle;
    bool usesPassword = false;
    bool hasFrame = false;
    bool hasStreamed = false;  // this window saw the current attempt live
    bool reconnecting = false;
    bool aliasLoading = false;

    bool live() const { return viewerVisible && phase == OutgoingViewerModel::Phase::streaming && hasFrame; }
  };

  struct Step {
    int id = 0;
    QString title;
    int state = 0;  // 0 pending, 1 in progress, 2 done
    bool operator==(const Step&) const = default;
  };

  struct Failure {
    QString symbol;
    QString title;
    QString message;
    bool operator==(const Failure&) const = default;
  };

  static Facts facts(const ViewerSessionModel& model, const MacConnectLaunch& launch, bool hasStreamed);
  static Page page(const Facts& facts);

  // "Velmora  123 456 789", and while live "… - DP - 29.7 fps". The model's target first, else the
  // launch record's.
  static QString title(const QString& modelTarget, const QString& requestTarget, bool live, const QString& route,
                       double fps);
  static std::array<Step, 4> steps(const Facts& facts, const QString& route);

  // Whether "다시 연결" can start a session now, and when not, what stands in its way: a
  // registration on its way back, or none at all until the user registers again.
  enum class Reconnect { possible, awaitingServer, registrationEnded };
  static Reconnect reconnect(const ViewerSessionModel& model);
  static Failure failure(bool endedAfterStream, const QString& error, Reconnect reconnect = Reconnect::possible);
};

}  // namespace velmora
