#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace velmora {

class ViewerSessionModel;

// The application-level controller shared by the main window and the menus: the page shown, one
// status derived from the model, and the six application actions. Main thread only; the model is
// held weakly and every effect goes through it or through the closures the caller hands in.
class MacDesktopActions final : public QObject {
  Q_OBJECT
  Q_PROPERTY(Page page READ page NOTIFY pageChanged)
  Q_PROPERTY(quint64 diagnosticsRevision READ diagnosticsRevision NOTIFY diagnosticsRevisionChanged)
  Q_PROPERTY(bool diagnosticsRequested READ diagnosticsRequested NOTIFY diagnosticsRequestedChanged)
  Q_PROPERTY(bool quitting READ quitting NOTIFY quittingChanged)

 public:
  enum class Page { connection = 0, recents = 1, favorites = 2, nearby = 3, settings = 4 };
  Q_ENUM(Page)
  static constexpr std::array<Page, 5> allPages{Page::connection, Page::recents, Page::favorites, Page::nearby,
                                                Page::settings};
  static std::optional<Page> page(int rawValue);

  enum class Status {
    offline,
    registered,
    checkingIdentity,
    cancellingIdentity,
    suspended,
    incomingApproval,
    incomingSession,
    viewer,
    resolvingAlias,
    quitting,
    reconnecting,
  };
  static QString label(Status status);
  static std::optional<Status> status(const QString& label);

  enum class Action { showConnection, showSettings, showDiagnostics, showViewer, stopAll, quit };

  static constexpr const char* mainWindowID = "kelo-main";
  static constexpr const char* viewerWindowID = "remote-viewer";
  static constexpr const char* diagnosticsAnchor = "connection-diagnostics";
  static constexpr bool keepsRunningAfterLastWindowCloses = true;

  using OpenWindow = std::function<void(const QString& identifier)>;
  using Activate = std::function<void()>;
  using Terminate = std::function<void()>;

  MacDesktopActions(ViewerSessionModel* model, Page initialPage, QObject* parent = nullptr);

  Page page() const { return page_; }
  quint64 diagnosticsRevision() const { return diagnosticsRevision_; }
  bool diagnosticsRequested() const { return diagnosticsRequested_; }
  bool quitting() const { return quitting_; }

  // What the status and the enabling are read from.
  struct ModelFacts {
    bool identityLoading = false;
    bool identityRequestCancelled = false;
    bool lifecycleSuspended = false;
    bool incomingAwaitingApproval = false;
    bool incomingBusy = false;
    bool viewerVisible = false;
    bool aliasLoading = false;
    bool gatewayConnectionBusy = false;
    bool gatewayReady = false;
  };
  static ModelFacts facts(const ViewerSessionModel& model);
  // The first rule that holds, in priority order; no model reads offline.
  static Status statusFor(bool quitting, const std::optional<ModelFacts>& model);
  static bool stopAllPossible(const ModelFacts& model);

  Status status() const;
  bool canStopAll() const;
  bool canShowViewer() const;

  void select(Page page);
  bool perform(Action action, const OpenWindow& openWindow, const Activate& activate, const Terminate& terminate);
  bool revealWindow(const QString& identifier, const OpenWindow& openWindow, const Activate& activate);

 signals:
  void willChange();
  void pageChanged();
  void diagnosticsRevisionChanged();
  void diagnosticsRequestedChanged();
  void quittingChanged();

 private:
  template <class T>
  void assign(T& field, T value, void (MacDesktopActions::*signal)()) {
    if (field == value) return;
    emit willChange();
    field = value;
    emit(this->*signal)();
  }

  Page page_;
  quint64 diagnosticsRevision_ = 0;
  bool diagnosticsRequested_ = false;
  bool quitting_ = false;
  QPointer<ViewerSessionModel> model_;
  bool stopping_ = false;
};

}  // namespace velmora
