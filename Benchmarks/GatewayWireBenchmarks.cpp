// Gateway line codec and send budget on the messages a device sends most: its registration
// and a relayed session request carrying the end-to-end offer.
#include <benchmark/benchmark.h>

#include <string>

#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"

namespace velmora {
namespace {

// Deterministic lower-case hex of the given length.
std::string hex(std::size_t length, unsigned seed) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    // The multiply and add wrap modulo 2^32 because seed is unsigned, which is well defined, so a
    // given length and seed yield the same text on every run.
    seed = seed * 1103515245u + 12345u;
    // The digit comes from bits 16 to 19, since the lowest bits of such a generator repeat after
    // very few steps. With seed 1 the state becomes 1103527590, shifted right by 16 it is 16838,
    // and the low four bits give 6, so the text starts with '6'.
    out[i] = digits[(seed >> 16) & 0xf];
  }
  return out;
}

GatewayEvent registration() {
  return {"uniqueId", JSONValue::Object{
                          {"deviceId", "apple-" + std::string("3f2c9a1e-7b4d-4e8a-9c61-0d5b2f7e8a43")},
                          {"deviceSeed", hex(64, 1)},
                          {"mac", ""},
                          {"version", "1.4.2"},
                          {"os", "macos"},
                          {"platform", "macos"},
                          {"insideip", ""},
                          {"port", 0},
                          {"responseIds", ""},
                          {"managedRelayProtocol", "kelo-json-tls-v1"},
                          {"managedRelayCatalog", "approved-nodes-v2"},
                      }};
}

GatewayEvent sessionInit() {
  return {"relay", JSONValue::Object{
                       {"destUniqueId", 734120985},
                       {"srcUniqueId", 482913657},
                       {"kind", "session.init"},
                       {"sessionId", 3141592653u},
                       {"pskHex", ""},
                       {"viewer_public_ip", ""},
                       {"route", "direct"},
                       {"transport", "tcp"},
                       {"strictManual", false},
                       {"startupRoute", JSONValue::Object{
                                            {"requestId", "9b7e4c2a-1d3f-4a5b-8c6d-7e8f9a0b1c2d"},
                                            {"deviceId", "apple-3f2c9a1e-7b4d-4e8a-9c61-0d5b2f7e8a43"},
                                        }},
                       {"e2e", JSONValue::Object{
                                   {"version", 1},
                                   {"publicKey", "04" + hex(128, 2)},
                                   {"proof", hex(64, 3)},
                               }},
                   }};
}

// The message builder is a template argument, so each instantiation has the plain signature that
// BENCHMARK registers. It runs once before the loop, which keeps building the JSON out of the
// timing.
template <GatewayEvent (*Message)()>
void Encode(benchmark::State& state) {
  const GatewayEvent event = Message();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto line = GatewayWire::encode(event);
    bytes += line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <GatewayEvent (*Message)()>
void Decode(benchmark::State& state) {
  const Bytes line = GatewayWire::encode(Message()).value();
  // One decoder serves all iterations, so whatever it keeps after an append carries over into the
  // next one.
  GatewayLineDecoder decoder(static_cast<std::int64_t>(GatewayWire::lineLimit));
  for (auto _ : state) {
    auto events = decoder.append(line);
    benchmark::DoNotOptimize(events);
  }
  // The same line is fed in each time, so iterations times its size gives the total without adding
  // up inside the timed loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

template <GatewayEvent (*Message)()>
void QueuedByteBound(benchmark::State& state) {
  const GatewayEvent event = Message();
  for (auto _ : state) {
    auto bound = GatewayWire::queuedByteBound(event);
    benchmark::DoNotOptimize(bound);
  }
}

void BudgetReserveAndComplete(benchmark::State& state) {
  auto budget = OutboundQueueBudget::make(128, 2'097'152);
  for (auto _ : state) {
    auto ticket = budget->reserve(512, {}, [](std::error_code) {});
    // Completing the ticket in the iteration that reserved it keeps reservations from piling up
    // against the budget's limits as the iteration count grows.
    ticket->complete();
    benchmark::DoNotOptimize(ticket);
  }
}

// The explicit names replace the default ones, which would be the macro's argument text, so a
// filter such as GatewayWire/decode selects both decode runs.
BENCHMARK(Encode<registration>)->Name("GatewayWire/encode/registration");
BENCHMARK(Encode<sessionInit>)->Name("GatewayWire/encode/session.init");
BENCHMARK(Decode<registration>)->Name("GatewayWire/decode/registration");
BENCHMARK(Decode<sessionInit>)->Name("GatewayWire/decode/session.init");
BENCHMARK(QueuedByteBound<registration>)->Name("GatewayWire/queuedByteBound/registration");
BENCHMARK(QueuedByteBound<sessionInit>)->Name("GatewayWire/queuedByteBound/session.init");
BENCHMARK(BudgetReserveAndComplete)->Name("OutboundQueueBudget/reserveAndComplete");

}  // namespace
}  // namespace velmora
