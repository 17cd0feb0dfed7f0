/*
 * Sends wake-on-LAN requests through the gateway and turns each reply into a proxy count or an
 * error, next to the user texts and plain names of those errors. request() checks the target and
 * reserves the single budget entry on the caller's thread, then start() applies the remaining
 * checks on the queue, fills pending_, arms the timer and writes the event. A matching reply, the
 * timer, a failed write, cancel() or abandon() then leads to finish(), which frees the slot and
 * completes the request. The send count and the time of the last send outlive single requests
 * until reset() clears them.
 */
#include "KeloMacCore/Devices/GatewayWake.hpp"

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Devices/TicketedCompletion.hpp"

namespace velmora {

std::string_view message(GatewayWakeError error) noexcept {
  // There is no default case, so a compiler that checks switches over enums can point out a newly
  // added error. The empty text after the switch is reached only by a value outside the listed
  // ones.
  switch (error) {
    case GatewayWakeError::invalidTarget:
      return "다른 장치의 9자리 접속번호를 입력하세요. 별칭은 WOL 대상에 사용할 수 없습니다.";
    case GatewayWakeError::unavailable:
      return "서버 등록 상태를 확인하세요. 깨우기 요청은 자동 재전송하지 않습니다.";
    case GatewayWakeError::unprotectedConnection:
      return "WOL 대리 요청에는 인증서가 검증된 TLS 서버 연결이 필요합니다.";
    case GatewayWakeError::busy:
      return "진행 중인 연결이나 요청을 먼저 종료하세요.";
    case GatewayWakeError::timeout:
      return "응답 시간이 초과되었습니다. 이미 전달된 깨우기 요청은 취소됐다고 보장할 수 없습니다.";
    case GatewayWakeError::cancelled:
      return "응답 대기를 중단했습니다. 이미 전달된 깨우기 요청은 되돌리지 않습니다.";
    case GatewayWakeError::rejected:
      return "서버가 깨우기 요청을 거절했습니다.";
    case GatewayWakeError::noProxy:
      return "요청을 전달할 주변 장치가 없습니다. 대상의 LAN 장치와 WOL 설정을 확인하세요.";
    case GatewayWakeError::invalidReply:
      return "깨우기 응답 형식이 올바르지 않습니다. 자동 재시도하지 않습니다.";
    case GatewayWakeError::limit:
      return "깨우기 요청 한도에 도달했습니다. 잠시 후 직접 시도하거나 서버에 다시 연결하세요.";
  }
  return "";
}

std::string_view name(GatewayWakeError error) noexcept {
  switch (error) {
    case GatewayWakeError::invalidTarget: return "invalidTarget";
    case GatewayWakeError::unavailable: return "unavailable";
    case GatewayWakeError::unprotectedConnection: return "unprotectedConnection";
    case GatewayWakeError::busy: return "busy";
    case GatewayWakeError::timeout: return "timeout";
    case GatewayWakeError::cancelled: return "cancelled";
    case GatewayWakeError::rejected: return "rejected";
    case GatewayWakeError::noProxy: return "noProxy";
    case GatewayWakeError::invalidReply: return "invalidReply";
    case GatewayWakeError::limit: return "limit";
  }
  return "";
}

GatewayEvent GatewayWakeRules::request(std::string_view target, std::string_view ownCode,
                                       std::string_view requestID) {
  return {std::string(eventName), JSONValue::Object{{"id", target},
                                                    {"targetUniqueId", target},
                                                    {"srcUniqueId", ownCode},
                                                    {"requestId", requestID}}};
}

// None means "not ours" and leaves the request waiting, while an error ends it. The request id is
// therefore checked first: a damaged event without the right id cannot end the pending request.
std::optional<GatewayWakeResult> GatewayWakeRules::reply(const GatewayEvent& event, std::string_view target,
                                                         std::string_view requestID) {
  const JSONValue& data = event.data;
  if (event.event != eventName || !data.isObject()) return std::nullopt;
  const std::string* echoed = data.findString("requestId");
  if (!echoed || *echoed != requestID) return std::nullopt;
  bool named = false;
  // Each of the three keys that is present must name the target, and at least one must be present.
  // With target "123456789", the text "123456789" and the number 123456789 both match; a different
  // value makes the event not ours, and a member that is neither text nor integer makes the reply
  // invalid.
  for (std::string_view key : {"targetUniqueId", "targetId", "id"}) {
    const JSONValue* member = data.find(key);
    if (!member) continue;
    std::string text;
    if (const std::string* string = member->asString()) {
      text = *string;
    } else if (auto number = member->asInteger()) {
      text = std::to_string(*number);
    } else {
      return std::unexpected(GatewayWakeError::invalidReply);
    }
    if (text != target) return std::nullopt;
    named = true;
  }
  if (!named) return std::unexpected(GatewayWakeError::invalidReply);
  auto ok = data.findBool("ok");
  if (!ok) return std::unexpected(GatewayWakeError::invalidReply);
  // A refusal is reported before the count is read, so it needs no "proxyCandidates".
  if (!*ok) return std::unexpected(GatewayWakeError::rejected);
  auto count = data.findInteger("proxyCandidates");
  // 0 to 256 is accepted: 3 is returned as 3, 0 becomes noProxy, and -1 or 257 is an invalid
  // reply. The bound also keeps the cast to int below lossless.
  if (!count || *count < 0 || *count > 256) return std::unexpected(GatewayWakeError::invalidReply);
  if (*count == 0) return std::unexpected(GatewayWakeError::noProxy);
  return static_cast<int>(*count);
}

std::shared_ptr<GatewayWakeRequests> GatewayWakeRequests::make(DispatchQueue queue, Ready ready, OwnCode ownCode,
                                                               Send send, Timing timing) {
  return std::make_shared<GatewayWakeRequests>(Key{}, std::move(queue), std::move(ready), std::move(ownCode),
                                               std::move(send), timing);
}

GatewayWakeRequests::GatewayWakeRequests(Key, DispatchQueue queue, Ready ready, OwnCode ownCode, Send send,
                                         Timing timing)
    : queue_(std::move(queue)),
      ready_(std::move(ready)),
      ownCode_(std::move(ownCode)),
      send_(std::move(send)),
      timing_(timing),
      budget_(OutboundQueueBudget::make(1, budgetBytes)),
      timer_(queue_) {}

GatewayWakeRequests::~GatewayWakeRequests() {
  timer_.cancel();
  // The timer and write callbacks hold weak references and can no longer complete the request, so
  // it is done here, on the thread that releases the last reference.
  if (pending_) {
    auto done = std::move(pending_->finish);
    pending_.reset();
    done(std::unexpected(GatewayWakeError::unavailable));
  }
}

void GatewayWakeRequests::request(std::string target, UUID id, WakeCompletion completion) {
  // The limit applies to the text as typed, spaces included, and bounds the copying below.
  if (target.size() > targetByteLimit) return completion(std::unexpected(GatewayWakeError::invalidTarget));
  // Only the space character is dropped, so "123 456 789" is checked as "123456789".
  std::string squeezed;
  for (char c : target) {
    if (c != ' ') squeezed.push_back(c);
  }
  // Only the plain nine digits: a code written with separators, or an alias, is not a wake target.
  auto code = GatewayAliasRules::accessCode(squeezed);
  if (!code || *code != squeezed) return completion(std::unexpected(GatewayWakeError::invalidTarget));
  // Each request reserves the whole budget, which admits one entry, so a second request is refused
  // at once while the first still holds its reservation.
  auto reserved = TicketedCompletion<GatewayWakeResult>::reserve(
      *budget_, budgetBytes, std::unexpected(GatewayWakeError::unavailable), completion);
  if (!reserved) return completion(std::unexpected(GatewayWakeError::busy));
  queue_.async([weak = weak_from_this(), reserved = std::move(*reserved), target = std::move(*code), id]() mutable {
    // Gone: dropping the ticket completes the request with unavailable.
    if (auto self = weak.lock()) self->start(std::move(reserved.ticket), target, id, std::move(reserved.finish));
  });
}

void GatewayWakeRequests::start(std::shared_ptr<OutboundQueueBudget::Ticket> ticket, const std::string& target,
                                UUID id, std::function<void(GatewayWakeResult)> finish) {
  auto refuse = [&](GatewayWakeError error) { finish(std::unexpected(error)); };
  // The ticket was taken on the caller's thread and its scope may have been renewed by abandon()
  // before this work ran.
  if (!ticket->current()) return refuse(GatewayWakeError::unavailable);
  if (auto verdict = ready_(target)) return refuse(*verdict);
  auto own = GatewayAliasRules::accessCode(ownCode_());
  // A device without a usable code of its own cannot fill "srcUniqueId", and one that names itself
  // as target is refused with the same error.
  if (!own || *own == target) return refuse(GatewayWakeError::invalidTarget);
  if (pending_) return refuse(GatewayWakeError::busy);
  const auto now = timing_.clock->now();
  // With the default cooldown of 5 seconds and a send at second 10, a request at second 14 is
  // refused and one at second 15 passes. After 16 sends each further request is refused until
  // reset().
  if (used_ >= connectionLimit || (last_ && now - *last_ < timing_.cooldown)) return refuse(GatewayWakeError::limit);
  auto wireID = GatewayAliasRules::newRequestID(GatewayWakeRules::requestIDPrefix);
  if (!wireID) return refuse(GatewayWakeError::unavailable);

  // Counted once no refusal is left and before the write, so a request that later fails, times out
  // or is cancelled still uses up one send and starts the cooldown. The refusals above cost
  // nothing.
  ++used_;
  last_ = now;
  const std::uint64_t token = ++nextToken_;
  // Filled before the timer and the write, whose callbacks compare the token so that a late one
  // cannot end a newer request.
  pending_ = Pending{id, token, *wireID, target, now + timing_.timeout, std::move(finish)};
  std::weak_ptr<GatewayWakeRequests> weak = weak_from_this();
  timer_.schedule(timing_.timeout, [weak, token] {
    auto self = weak.lock();
    if (self && self->pending_ && self->pending_->token == token) {
      self->finish(std::unexpected(GatewayWakeError::timeout));
    }
  });
  // The write's outcome may arrive on any thread, so a failure hops to the queue before it touches
  // pending_. Success is ignored, since only the gateway's reply gives a result.
  send_(GatewayWakeRules::request(target, *own, *wireID), [weak, token, queue = queue_](std::error_code error) {
    if (!error) return;
    queue.async([weak, token] {
      auto self = weak.lock();
      if (self && self->pending_ && self->pending_->token == token) {
        self->finish(std::unexpected(GatewayWakeError::unavailable));
      }
    });
  });
}

void GatewayWakeRequests::finish(GatewayWakeResult result) {
  // The moved-from optional stays engaged until reset(). The slot is freed before the completion
  // runs, so pending() is already false there, and with no request pending the call merely cancels
  // the timer.
  auto taken = std::move(pending_);
  pending_.reset();
  timer_.cancel();
  if (taken) taken->finish(std::move(result));
}

void GatewayWakeRequests::cancel(UUID id) {
  queue_.async([weak = weak_from_this(), id] {
    auto self = weak.lock();
    // The id is the caller's, not the wire id; a cancel for a request that has already ended
    // matches nothing.
    if (self && self->pending_ && self->pending_->id == id) self->finish(std::unexpected(GatewayWakeError::cancelled));
  });
}

void GatewayWakeRequests::receive(const GatewayEvent& event) {
  if (!pending_) return;
  auto result = GatewayWakeRules::reply(event, pending_->target, pending_->wireID);
  if (!result) return;
  // The deadline itself is already too late: for a request started at second 100 with the default
  // 8 seconds, a reply handled at second 108 is a timeout, even if the timer's work has not run
  // yet.
  if (timing_.clock->now() >= pending_->deadline) return finish(std::unexpected(GatewayWakeError::timeout));
  finish(std::move(*result));
}

void GatewayWakeRequests::abandon() {
  // Renewed before finish(), so a request made from within the completion reserves in the new
  // scope. The send count and cooldown stay, so abandoning a request does not give its send back.
  budget_->renewScope();
  finish(std::unexpected(GatewayWakeError::unavailable));
}

void GatewayWakeRequests::reset() {
  // The pending request ends before the counters are cleared, so its completion still sees the old
  // connection's count in used().
  abandon();
  used_ = 0;
  last_.reset();
}

}  // namespace velmora
