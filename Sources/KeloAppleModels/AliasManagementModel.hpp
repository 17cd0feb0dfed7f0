#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Engine/Facade/KeloAliasLookup.hpp"
#include "KeloMacCore/Engine/Facade/KeloOwnAlias.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The alias form's state: registers, replaces or releases this device's alias at the gateway, one
// change at a time, over the registration the application model binds it to. A change whose
// result did not come back on the same binding is uncertain and blocks further changes until the
// next binding; the local history records a change as uncertain before it is sent and what the
// gateway confirmed after. A history it could not read is never written over. Main thread only.
class AliasManagementModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    bool busy = false;
    // What the gateway confirmed on this binding: the alias after a set, "" after a release.
    std::optional<std::string> confirmedAlias;
    QString message;
    std::uint64_t revision = 0;
    std::optional<OwnAliasRecord> remembered;  // the bound scope's history record
    QString historyMessage;
    // The history holds its limit of gateways and none of them is this one: changes here are
    // sent, but not recorded (nothing is evicted).
    bool historyFull = false;

    bool operator==(const State&) const = default;
  };

  using Result = std::expected<std::string, KeloAliasError>;
  // The password is the caller's buffer, wiped once `send` returns; completions from any thread.
  using Send = std::function<void(const std::string& alias, std::string& password, KeloAliasOperation operation,
                                  UUID id, std::function<void(Result)> completion)>;
  using Cancel = std::function<void(UUID id)>;
  // Milliseconds since 1970 UTC.
  using WallClock = std::function<std::int64_t()>;

  AliasManagementModel(std::unique_ptr<SavedDevicesPersistence> historyPersistence, WallClock wallClock,
                       QObject* parent = nullptr);
  ~AliasManagementModel() override;

  const State& state() const { return state_; }
  bool available() const;
  // "등록 상태 미확인", "이번 연결에서 해제 확인" or the alias.
  QString summary() const;
  QString historyCaption() const;

  void bind(std::function<bool()> allowed, Send send, Cancel cancel, std::optional<OwnAliasScope> historyScope,
            std::optional<std::string> ownCode);
  void unbind();
  // True when the change went to the engine. The password is wiped whatever the outcome.
  bool submit(const QString& alias, std::string password, KeloAliasOperation operation);
  // Stops waiting for the outstanding change, which becomes uncertain.
  void cancel();
  void reloadRememberedAlias();
  // Only the local record goes; the gateway is not asked.
  void forgetRememberedAlias();

 signals:
  // Once after the observed values changed.
  void changed();

 private:
  void rebind(std::function<bool()> allowed, Send send, Cancel cancel, std::optional<OwnAliasScope> scope,
              std::optional<std::string> ownCode, bool load);
  void finish(const Result& result, UUID id, std::uint64_t epoch);
  bool current(std::uint64_t epoch, UUID id) const { return epoch_ == epoch && request_ == id; }
  bool allowedNow() const { return allowed_ && allowed_(); }
  std::expected<OwnAliasHistory, bool> readHistory() const;
  void loadHistory(std::uint64_t epoch);
  // No alias: the change is about to go out and its outcome is not known. True when the stored
  // history was written to (or a write was tried).
  bool saveHistory(std::optional<std::string_view> alias, std::uint64_t epoch);
  // The conditions went before the change left: nothing reached the engine.
  void unsent(bool recorded);

  const std::unique_ptr<SavedDevicesPersistence> persistence_;
  const WallClock wallClock_;
  State state_;
  std::optional<OwnAliasScope> scope_;
  std::optional<std::string> code_;
  bool historyAvailable_ = false;
  std::uint64_t epoch_ = 0;
  std::optional<UUID> request_;
  bool uncertain_ = false;
  bool transitioning_ = false;
  std::function<bool()> allowed_;
  Send send_;
  Cancel cancelWire_;
};

}  // namespace velmora
