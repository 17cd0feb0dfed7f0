/*
 * Runs alias look-ups and alias changes against the gateway as request and reply pairs matched by
 * a wire id. Once the input is valid, the engine's verdict allows it and nothing else is pending,
 * an operation fills lookup_ or change_ on the queue, arms that slot's timer and goes to send_.
 * The slot is emptied by whichever comes first: a matching reply, the timer, a failed write, a
 * cancel, fail() or destruction. Timer and write callbacks carry a token, so they do nothing once
 * their operation has ended. uncertain_ and sent_ outlive a single change and decide whether a
 * later one may go out.
 */
#include "KeloMacCore/Devices/GatewayAliasRequests.hpp"

#include "KeloMacCore/Devices/TicketedCompletion.hpp"

namespace velmora {

std::shared_ptr<GatewayAliasRequests> GatewayAliasRequests::make(DispatchQueue queue, Ready ready, OwnCode ownCode,
                                                                 Send send, Settings settings) {
  return std::make_shared<GatewayAliasRequests>(Key{}, std::move(queue), std::move(ready), std::move(ownCode),
                                                std::move(send), std::move(settings));
}

GatewayAliasRequests::GatewayAliasRequests(Key, DispatchQueue queue, Ready ready, OwnCode ownCode, Send send,
                                           Settings settings)
    : queue_(std::move(queue)),
      ready_(std::move(ready)),
      ownCode_(std::move(ownCode)),
      send_(std::move(send)),
      settings_(std::move(settings)),
      changes_(OutboundQueueBudget::make(1, changeBudgetBytes)),
      lookupTimer_(queue_),
      changeTimer_(queue_) {}

// The queued callbacks hold weak references and find nothing once destruction has begun, so both
// slots must be completed here or their callers would never hear back. The completions run on
// whichever thread releases the last reference.
GatewayAliasRequests::~GatewayAliasRequests() {
  lookupTimer_.cancel();
  changeTimer_.cancel();
  if (lookup_) lookup_->completion(std::unexpected(GatewayAliasError::unavailable));
  if (change_) change_->completion(std::unexpected(GatewayAliasError::unavailable));
}

void GatewayAliasRequests::resolve(std::string alias, UUID id, Completion completion) {
  queue_.async([weak = weak_from_this(), alias = std::move(alias), id, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return completion(std::unexpected(GatewayAliasError::unavailable));
    self->startLookup(alias, id, std::move(completion));
  });
}

void GatewayAliasRequests::startLookup(const std::string& text, UUID id, Completion completion) {
  auto alias = GatewayAliasRules::alias(text);
  if (!alias) return completion(std::unexpected(GatewayAliasError::invalidAlias));
  if (auto verdict = ready_(Operation::lookup)) return completion(std::unexpected(*verdict));
  // Look-up and change exclude each other; a second operation is refused, not queued.
  if (lookup_ || change_) return completion(std::unexpected(GatewayAliasError::busy));
  auto wireID = GatewayAliasRules::newRequestID();
  if (!wireID) return completion(std::unexpected(GatewayAliasError::unavailable));
  // One counter serves both kinds of operation, so a look-up and a change never share a token.
  const std::uint64_t token = ++nextToken_;
  // The slot is filled before the timer and the send, because their callbacks look for it and
  // compare its token.
  lookup_ = Lookup{id, token, *wireID, *alias, settings_.clock->now() + settings_.lookupTimeout,
                   std::move(completion)};
  lookupTimer_.schedule(settings_.lookupTimeout, [weak = weak_from_this(), token] {
    auto self = weak.lock();
    if (self && self->lookup_ && self->lookup_->token == token) {
      self->finishLookup(std::unexpected(GatewayAliasError::timeout));
    }
  });
  send(GatewayAliasRules::request(*alias, *wireID), token, false);
}

void GatewayAliasRequests::cancelLookup(UUID id) {
  queue_.async([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (self && self->lookup_ && self->lookup_->id == id) {
      self->finishLookup(std::unexpected(GatewayAliasError::cancelled));
    }
  });
}

void GatewayAliasRequests::change(std::string_view alias, std::string_view password, GatewayAliasMutation operation,
                                  UUID id, Completion completion) {
  // The wire id comes first because fields() puts it into the request, where startChange() reads
  // it back as "requestId".
  auto wireID = GatewayAliasRules::newRequestID(GatewayAliasMutationRules::requestIDPrefix);
  if (!wireID) return completion(std::unexpected(GatewayAliasError::unavailable));
  auto valid = GatewayAliasRules::alias(alias);
  if (!valid) return completion(std::unexpected(valid.error()));
  auto fields = GatewayAliasMutationRules::fields(*valid, password, operation, settings_.hardwareID, *wireID,
                                                  settings_.passwordPrefix);
  if (!fields) return completion(std::unexpected(fields.error()));
  // The budget admits one entry and each change reserves all of its bytes, so a second change is
  // refused while the first still holds its reservation, before anything reaches the queue.
  auto reserved = TicketedCompletion<Result>::reserve(*changes_, changeBudgetBytes,
                                                      std::unexpected(GatewayAliasError::unavailable), completion);
  if (!reserved) return completion(std::unexpected(GatewayAliasError::busy));
  GatewayEvent event{std::string(rawValue(operation)), std::move(*fields)};
  queue_.async([weak = weak_from_this(), reserved = std::move(*reserved), event = std::move(event),
                alias = std::move(*valid), operation, id]() mutable {
    // Gone: dropping the ticket completes the change with unavailable.
    if (auto self = weak.lock()) {
      self->startChange(std::move(reserved.ticket), std::move(event), std::move(alias), operation, id,
                        std::move(reserved.finish));
    }
  });
}

void GatewayAliasRequests::startChange(std::shared_ptr<OutboundQueueBudget::Ticket> ticket, GatewayEvent event,
                                       std::string alias, GatewayAliasMutation operation, UUID id, Completion finish) {
  // Holds finish by reference, so it may be used only above the point where finish is moved into
  // change_.
  auto refuse = [&](GatewayAliasError error) { finish(std::unexpected(error)); };
  if (!ticket->current()) return refuse(GatewayAliasError::unavailable);
  if (auto verdict = ready_(Operation::change)) return refuse(*verdict);
  if (lookup_ || change_) return refuse(GatewayAliasError::busy);
  // Setting "Desk" gives "alias.set|desk", so a later set of "DESK" counts as the same change,
  // while deleting it has a key of its own.
  std::string key = std::string(rawValue(operation)) + "|" + GatewayAliasRules::lowercased(alias);
  // With 16 keys recorded, a 17th change is refused even if its key is new.
  if (uncertain_ || sent_.contains(key) || sent_.size() >= changeLimit) return refuse(GatewayAliasError::uncertain);
  const std::string* wireID = event.data.findString("requestId");
  const std::uint64_t token = ++nextToken_;
  // Recorded before the send and never removed, so a failed write or a rejection does not allow
  // the same change again.
  sent_.insert(std::move(key));
  // wireID points into event, so it is copied here before event is moved into send(). The own code
  // is read once, now, and the reply is later judged against this stored value.
  change_ = Change{id,       token,
                   *wireID,  std::move(alias),
                   ownCode_(), operation,
                   settings_.clock->now() + settings_.changeTimeout, std::move(finish)};
  changeTimer_.schedule(settings_.changeTimeout, [weak = weak_from_this(), token] {
    auto self = weak.lock();
    if (self && self->change_ && self->change_->token == token) {
      self->finishChange(std::unexpected(GatewayAliasError::timeout), true);
    }
  });
  send(std::move(event), token, true);
}

void GatewayAliasRequests::cancelChange(UUID id) {
  queue_.async([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (self && self->change_ && self->change_->id == id) {
      self->finishChange(std::unexpected(GatewayAliasError::cancelled), true);
    }
  });
}

void GatewayAliasRequests::send(GatewayEvent event, std::uint64_t token, bool change) {
  // The callback keeps its own copy of the queue, so it can hop there without the object. A
  // successful write changes nothing: the operation goes on waiting for its reply or its deadline.
  send_(std::move(event), [weak = weak_from_this(), queue = queue_, token, change](std::error_code error) {
    if (!error) return;
    queue.async([weak, token, change] {
      auto self = weak.lock();
      if (!self) return;
      if (change && self->change_ && self->change_->token == token) {
        self->finishChange(std::unexpected(GatewayAliasError::unavailable), true);
      } else if (!change && self->lookup_ && self->lookup_->token == token) {
        self->finishLookup(std::unexpected(GatewayAliasError::unavailable));
      }
    });
  });
}

void GatewayAliasRequests::receive(const GatewayEvent& event) {
  if (event.event == GatewayAliasRules::resolveEvent) {
    if (!lookup_) return;
    auto result = GatewayAliasRules::reply(event, lookup_->wireID, lookup_->alias);
    if (!result) return;
    // A matching reply can be handled before the timer's work although the deadline has passed; it
    // then counts as a timeout, so the result does not depend on which of the two runs first.
    if (expired(lookup_->deadline)) return finishLookup(std::unexpected(GatewayAliasError::timeout));
    return finishLookup(std::move(*result));
  }
  auto operation = gatewayAliasMutation(event.event);
  if (!operation || !change_) return;
  auto result = GatewayAliasMutationRules::reply(event, change_->operation, change_->wireID, change_->alias,
                                                 change_->ownCode);
  if (!result) return;
  if (expired(change_->deadline)) return finishChange(std::unexpected(GatewayAliasError::timeout), true);
  // Any other failure in a matching reply is a known outcome and leaves later changes possible; a
  // malformed one does not tell whether the change took place.
  const bool malformed = !*result && result->error() == GatewayAliasError::invalidReply;
  finishChange(std::move(*result), malformed);
}

// A failed finishLookup() also ends a pending change, so one call covers both slots. The
// lookupFailed hook runs even when no look-up was pending.
void GatewayAliasRequests::fail(GatewayAliasError error) { finishLookup(std::unexpected(error)); }

void GatewayAliasRequests::finishLookup(Result result) {
  if (!result) {
    finishChange(std::unexpected(result.error()), true);
    if (settings_.lookupFailed) settings_.lookupFailed();
  }
  // Moving from an optional leaves it engaged, so reset() is what frees the slot. This happens
  // before the completion runs, which therefore sees lookupPending() as false.
  auto taken = std::move(lookup_);
  lookup_.reset();
  lookupTimer_.cancel();
  if (taken) taken->completion(std::move(result));
}

void GatewayAliasRequests::finishChange(Result result, bool uncertain) {
  // Without a pending change uncertain_ stays as it is, which lets finishLookup() call this on
  // every failure.
  if (!change_) return;
  auto taken = std::move(*change_);
  change_.reset();
  changeTimer_.cancel();
  // Set before the completion runs, so a caller that asks uncertain() from there gets the new
  // value.
  if (uncertain) uncertain_ = true;
  taken.completion(std::move(result));
}

}  // namespace velmora
