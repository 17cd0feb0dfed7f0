#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloAppleModels/ClipboardAccess.hpp"
#include "KeloMacCore/Engine/Facade/KeloEngineFacade.hpp"

namespace velmora {

// The viewer's text and image clipboard: this computer's clipboard sent to the host, and the
// host's last clipboard applied here, each only when the user asks. Main thread only; the engine's
// reports reach it through the application model, which drops those of a replaced registration.
class ViewerClipboardModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    bool allowed = false;              // the host grants the clipboard
    bool localInputAvailable = false;  // this user holds keyboard and mouse, nothing suspended
    bool readPending = false;          // this computer's clipboard is being read
    std::shared_ptr<const PSCClipboardContent> received;  // the host's last clipboard
    QString message;                   // the outcome of the last clipboard action or report

    // The sheet's send button.
    bool canSend() const { return allowed && !readPending && localInputAvailable; }
    // The sheet's apply button.
    bool canApply() const { return allowed && received != nullptr; }

    bool operator==(const State&) const = default;
  };

  // What the clipboard reads of the viewer and the rest of the application.
  struct Context {
    std::function<std::shared_ptr<KeloEngineFacade>()> engine;  // none while not registered
    std::function<bool()> visible;                              // a viewer session is shown
    std::function<std::uint64_t()> generation;                  // of what the viewer shows
    std::function<std::optional<std::uint32_t>()> sessionID;   // the session the viewer shows
    std::function<bool()> allowed;                              // the host grants the clipboard
    std::function<bool()> localInputAvailable;
    // Sending text or an image withdraws a file offer waiting for its target.
    std::function<void()> cancelPendingFiles;
  };

  ViewerClipboardModel(Context context, ClipboardAccess access, QObject* parent = nullptr);
  ~ViewerClipboardModel() override;

  const State& state() const { return state_; }

  // ---- the user's actions
  void send();
  void applyReceived();

  // ---- the engine's reports
  void receive(std::uint32_t sessionID, const PSCClipboardContent& content);
  void receiveFailed(std::uint32_t sessionID);

  // ---- the rest of the application
  // The viewer, its grants or this user's presence may have changed: a new session or a lost
  // grant drops what was received and abandons a read.
  void refresh();
  // A read in progress ends unsent (this user left, or the application was suspended).
  void pause();

 signals:
  void changed();

 private:
  bool current(std::uint64_t generation, const std::shared_ptr<KeloEngineFacade>& engine) const;
  void sendRead(std::uint64_t generation, const std::shared_ptr<KeloEngineFacade>& engine,
                ClipboardReader::Result result);
  void setMessage(const char* text);
  void publish();

  const Context context_;
  const ClipboardAccess access_;
  State state_;
  std::unique_ptr<ClipboardReader> reader_;
  std::optional<std::uint64_t> seenGeneration_;
};

}  // namespace velmora
