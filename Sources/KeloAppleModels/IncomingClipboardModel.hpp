#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloAppleModels/ClipboardAccess.hpp"
#include "KeloMacCore/Engine/Facade/KeloIncomingClipboard.hpp"

namespace velmora {

// This computer as a host: the text and image clipboard of the one approved incoming session that
// owns it, sent to the viewer or applied here only when the local user presses a button; nothing
// is read, applied or retried by itself. Main thread only.
class IncomingClipboardModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    bool enabled = false;      // a usable clipboard session is attached
    bool hasReceived = false;  // the session held the viewer's content when last looked at
    bool capturing = false;    // this computer's clipboard is being read
    bool sending = false;      // a send is in flight
    QString message = QStringLiteral("클립보드는 접속별 승인 후 명시적으로 보냅니다.");
    bool localInputAvailable = false;  // this user holds keyboard and mouse, nothing suspended

    bool busy() const { return capturing || sending; }
    bool operator==(const State&) const = default;
  };

  // `localInputAvailable` is what the box's buttons also wait for.
  IncomingClipboardModel(std::function<bool()> localInputAvailable, ClipboardAccess access,
                         QObject* parent = nullptr);
  ~IncomingClipboardModel() override;

  const State& state() const { return state_; }
  // A usable session of the request this model serves, while that request is still current.
  bool canAct() const;
  // The box's buttons.
  bool canSend() const { return state_.localInputAvailable && canAct() && !state_.busy(); }
  bool canApply() const { return canSend() && state_.hasReceived; }

  // ---- the application model
  // The local user approved `owner` with clipboard sharing; `ownerIsCurrent` says whether that
  // approval still holds.
  void prepare(const KeloIncomingPrompt& owner, std::function<bool()> ownerIsCurrent);
  // The engine's clipboard session for `prompt` (an empty one: sharing ended).
  void update(const KeloIncomingClipboard& session, const KeloIncomingPrompt& prompt);
  // Ends sharing for the attached session and forgets the owner; the status line stays.
  void clear();
  void clearUnlessOwner(const std::optional<KeloIncomingPrompt>& prompt);
  // A read in progress ends unsent (this user left, or the application was suspended).
  void pause();
  // This user's presence may have changed.
  void refresh();

  // ---- the user's actions
  void sendFromClipboard();
  void applyReceived();

 signals:
  void changed();

 private:
  bool owns(const KeloIncomingClipboard& session, std::uint64_t revision) const;
  void readDone(const KeloIncomingClipboard& session, std::uint64_t revision, ClipboardReader::Result result);
  void setMessage(const char* text);
  void publish();

  const std::function<bool()> localInputAvailable_;
  const ClipboardAccess access_;
  State state_;
  std::optional<KeloIncomingPrompt> owner_;
  std::optional<KeloIncomingClipboard> handle_;
  std::uint64_t revision_ = 0;
  std::function<bool()> ownerIsCurrent_;
  std::unique_ptr<ClipboardReader> reader_;
};

}  // namespace velmora
