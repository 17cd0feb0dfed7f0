#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class IncomingClipboardModel;

// This computer as a host: the engine's incoming states as the request, its status, notice, start
// time, verification code and input flag, and the local user's decisions handed to the engine.
// Main thread only.
class IncomingRequestModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    KeloIncomingState request;  // as the engine published it
    QString status = QStringLiteral("수신 대기");
    QString message;
    QDateTime startedAt;  // invalid while no request is current
    QString securityCode;
    bool inputEnabled = false;

    bool operator==(const State&) const = default;
  };

  // What the host side reads from the rest of the application.
  struct Context {
    std::function<std::shared_ptr<KeloEngineFacade>()> engine;  // none while not registered
    std::function<std::uint64_t()> registration;                // the registration's generation
    std::function<bool()> localInputAvailable;                  // this user holds keyboard and mouse
    std::function<void()> becameBusy;  // a request holds the host side: the viewer side's gateway work yields
    // The clipboard of the approved request: bound to the request it serves, and ended with it.
    IncomingClipboardModel* clipboard = nullptr;
  };

  explicit IncomingRequestModel(Context context, QObject* parent = nullptr);

  const State& state() const { return state_; }

  // Any request from awaiting approval to punching.
  bool busy() const;
  // A session being prepared or running.
  bool sessionActive() const;
  // The request waiting for the local user's decision.
  std::optional<KeloIncomingPrompt> prompt() const { return state_.request.prompt(); }
  bool awaitingApproval() const { return prompt().has_value(); }
  // The request's current owner in every state from awaiting approval to punching.
  std::optional<KeloIncomingPrompt> peer() const;
  // Present while the current request is a web browser's.
  std::optional<KeloIncomingBrowser> browser() const;

  // The engine's report.
  void apply(const KeloIncomingSnapshot& snapshot);
  // No request: the registration went.
  void reset();

  // Clipboard sharing is asked for only while this request awaits approval and this user holds the
  // local keyboard and mouse; otherwise the approval does nothing at all.
  void approve(UUID promptID, bool inputRequested, std::optional<KeloIncomingFileSelection> files,
               bool clipboardRequested = false);
  void reject(UUID promptID);
  void stop();
  void stopFiles();
  void stopClipboard();

 signals:
  void changed();

 private:
  void publish(State next);
  void clearClipboard();
  // The sending notice says whether the clipboard is shared, which changes without a new report.
  QString sendingNotice(const KeloIncomingState& request) const;
  void clipboardChanged();

  const Context context_;
  State state_;
};

}  // namespace velmora
