#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"

namespace velmora {

// A caller's completion bracketed by a budget ticket: finish() hands the ticket's share back and
// then runs the completion with the result. Should finish() never run (the work that held it was
// dropped), the ticket's release runs the completion with `dropped` instead, so every request ends
// in exactly one completion.
template <typename Result>
struct TicketedCompletion {
  std::shared_ptr<OutboundQueueBudget::Ticket> ticket;
  std::function<void(Result)> finish;

  // None when the budget is full; `completion` is then left to the caller.
  static std::optional<TicketedCompletion> reserve(OutboundQueueBudget& budget, std::int64_t bytes, Result dropped,
                                                   std::function<void(Result)>& completion) {
    auto slot = std::make_shared<std::optional<Result>>();
    auto shared = std::make_shared<std::function<void(Result)>>();
    auto ticket = budget.reserve(bytes, std::make_error_code(std::errc::operation_canceled),
                                 [slot, shared, dropped = std::move(dropped)](std::error_code error) {
                                   (*shared)(!error && *slot ? std::move(**slot) : dropped);
                                 });
    if (!ticket) return std::nullopt;
    *shared = std::move(completion);
    return TicketedCompletion{ticket, [slot, ticket](Result result) {
                                *slot = std::move(result);
                                ticket->complete();
                              }};
  }
};

}  // namespace velmora
