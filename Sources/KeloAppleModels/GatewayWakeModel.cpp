#include "KeloAppleModels/GatewayWakeModel.hpp"

#include <QPointer>

#include <utility>

#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloMacCore/Engine/Facade/KeloAliasLookup.hpp"

namespace velmora {

namespace {

constexpr std::size_t kTargetBytes = 32;

// Counted over at most its first 33 characters, as a pasted novel needs no full count.
bool overLong(const QString& target) { return target.left(kTargetBytes + 1).toUtf8().size() > qsizetype(kTargetBytes); }

}  // namespace

GatewayWakeModel::GatewayWakeModel(QObject* parent) : QObject(parent) {}

GatewayWakeModel::~GatewayWakeModel() = default;

bool GatewayWakeModel::available() const { return !transitioning_ && send_ && allowedNow(); }

QString GatewayWakeModel::acceptedText(int proxies) {
  return QStringLiteral("서버가 주변 장치 %1대에 깨우기 전달을 수락했습니다. 전원 켜짐은 확인되지 않았습니다.").arg(proxies);
}

void GatewayWakeModel::bind(std::function<bool()> allowed, Send send, Cancel cancel) {
  rebind(std::move(allowed), std::move(send), std::move(cancel));
}

void GatewayWakeModel::unbind() { rebind({}, {}, {}); }

void GatewayWakeModel::rebind(std::function<bool()> allowed, Send send, Cancel cancel) {
  const auto outstanding = request_;
  auto oldCancel = std::move(cancelWire_);
  ++epoch_;
  request_.reset();
  state_ = State{};
  allowed_ = std::move(allowed);
  send_ = std::move(send);
  cancelWire_ = std::move(cancel);
  emit changed();
  // The old gateway stops waiting for what it was sent.
  if (outstanding && oldCancel) oldCancel(*outstanding);
}

bool GatewayWakeModel::submit(const QString& target) {
  if (transitioning_ || state_.busy || !send_) return false;
  const auto epoch = epoch_;
  if (!allowedNow() || epoch_ != epoch) return false;
  const auto code = overLong(target) ? std::nullopt : KeloAliasLookup::accessCode(target.toStdString());
  if (!code) {
    state_.message = QString::fromUtf8(message(GatewayWakeError::invalidTarget));
    emit changed();
    return false;
  }
  const auto id = UUID::random();
  if (!id) return false;
  request_ = *id;
  state_.busy = true;
  state_.message.clear();
  emit changed();
  if (epoch_ == epoch && request_ == *id && allowedNow()) {
    send_(*code, *id, [weak = QPointer<GatewayWakeModel>(this), id = *id, epoch](GatewayWakeResult result) {
      postToMain([weak, id, epoch, result = std::move(result)] {
        if (auto* self = weak.data()) self->finish(result, id, epoch);
      });
    });
    return true;
  }
  // Nothing left: the engine never saw this id, so there is nothing to withdraw.
  if (epoch_ == epoch && request_ == *id) {
    request_.reset();
    state_.busy = false;
    state_.message = QString::fromUtf8(message(GatewayWakeError::unavailable));
    emit changed();
  }
  return false;
}

void GatewayWakeModel::finish(const GatewayWakeResult& result, UUID id, std::uint64_t epoch) {
  if (epoch_ != epoch || request_ != id) return;
  // Protection or readiness went while waiting: as if the user stopped waiting.
  if (!allowedNow()) return cancel();
  request_.reset();
  state_.busy = false;
  state_.message = result ? acceptedText(*result) : QString::fromUtf8(message(result.error()));
  emit changed();
}

void GatewayWakeModel::cancel() {
  if (!request_) return;
  const auto id = *request_;
  request_.reset();
  state_.busy = false;
  transitioning_ = true;
  state_.message = QString::fromUtf8(message(GatewayWakeError::cancelled));
  if (cancelWire_) cancelWire_(id);
  transitioning_ = false;
  // Announced once settled: observers run at once and read available().
  emit changed();
}

}  // namespace velmora
