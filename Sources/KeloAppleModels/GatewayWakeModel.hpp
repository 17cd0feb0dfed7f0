#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "KeloMacCore/Engine/Facade/KeloWake.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The wake form's state: one wake-on-LAN request at a time through the registered gateway, bound
// by the application model while a gateway connection is up, with one result line. A result of an
// earlier binding or of a request the user stopped waiting for is dropped. Main thread only.
class GatewayWakeModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    bool busy = false;
    QString message;

    bool operator==(const State&) const = default;
  };

  // Completions may come from any thread.
  using Send = std::function<void(const std::string& code, UUID id, std::function<void(GatewayWakeResult)>)>;
  using Cancel = std::function<void(UUID id)>;

  explicit GatewayWakeModel(QObject* parent = nullptr);
  ~GatewayWakeModel() override;

  const State& state() const { return state_; }
  // The form may send: bound, and the binding's conditions hold now.
  bool available() const;

  void bind(std::function<bool()> allowed, Send send, Cancel cancel);
  void unbind();
  // True when the request went to the engine; only a target that is no access code leaves a message.
  bool submit(const QString& target);
  // Stops waiting; a request already sent is not recalled.
  void cancel();

  // "서버가 주변 장치 3대에 …"
  static QString acceptedText(int proxies);

 signals:
  // Once after the observed values changed.
  void changed();

 private:
  void rebind(std::function<bool()> allowed, Send send, Cancel cancel);
  void finish(const GatewayWakeResult& result, UUID id, std::uint64_t epoch);
  bool allowedNow() const { return allowed_ && allowed_(); }

  State state_;
  std::uint64_t epoch_ = 0;
  std::optional<UUID> request_;
  bool transitioning_ = false;
  std::function<bool()> allowed_;
  Send send_;
  Cancel cancelWire_;
};

}  // namespace velmora
