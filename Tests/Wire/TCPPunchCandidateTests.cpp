/*
 * Pins down which addresses, ports, counts and timeouts the TCP punch code accepts. Candidates
 * come first, built directly, from a JSON array, or from an observer's one-line reply; the address
 * and port limits hold on all three paths. Later tests pass a candidate on to an observation
 * endpoint and a gatherer, which has limits of its own. Most tests walk a table of inputs, and a
 * refused input must also report the expected error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using testing::errorOf;
// Refusals in these tables share one error code, so a case records only whether its input is
// accepted.
constexpr auto invalid = TCPPunchError::invalidConfiguration;

// The parse result is dereferenced unchecked, so callers must pass well-formed JSON. Text that is
// not JSON is tested through observerReply, which takes raw bytes.
JSONValue parsed(std::string_view text) { return *JSONValue::parse(text); }

TEST(TCPPunchCandidate, AddressAndPortRules) {
  struct Case {
    std::string ip;
    int port;
    bool accepted;
  };
  const Case cases[] = {
      {"1.2.3.4", 1, true},           {"223.255.255.255", 65535, true}, {"0.1.2.3", 80, false},
      {"224.0.0.1", 80, false},       {"255.255.255.255", 80, false},   {"01.2.3.4", 80, false},
      {"1.2.3.256", 80, false},       {"1.2.3", 80, false},             {"1.2.3.4.", 80, false},
      {"1..2.3", 80, false},          {" 1.2.3.4", 80, false},          {"1.+2.3.4", 80, false},
      {"1.-2.3.4", 80, false},        {"1.2.3.4", 0, false},            {"1.2.3.4", 65536, false},
      {"1.2.3.4 ", 80, false},        {"", 80, false},                  {"10.0.0.0", 80, true},
  };
  for (const auto& c : cases) {
    auto candidate = TCPPunchCandidate::make(c.ip, c.port);
    EXPECT_EQ(candidate.has_value(), c.accepted) << "'" << c.ip << "' port " << c.port;
    if (candidate) {
      // An accepted address is kept exactly as given, with no rewriting.
      EXPECT_EQ(candidate->ip, c.ip);
      EXPECT_EQ(candidate->port, c.port);
    } else {
      EXPECT_EQ(candidate.error(), invalid);
    }
  }
}

TEST(TCPPunchCandidate, JSONFormAndHashing) {
  auto candidate = *TCPPunchCandidate::make("203.0.113.7", 40000);
  EXPECT_EQ(candidate.json(), parsed(R"({"ip":"203.0.113.7","port":40000})"));
  // Equality and hashing must take the port into account: of three inserts, two are equal and one
  // differs only in its port, leaving two elements.
  std::unordered_set<TCPPunchCandidate> set{candidate, candidate, *TCPPunchCandidate::make("203.0.113.7", 40001)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(TCPPunchCandidate, ParseArray) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> expected;  // "ip:port" in order; none: refused
  };
  // The closing bracket is held back so that the 65-entry text can extend the 64-entry one. Ports
  // 1 to 64 make the entries distinct; with equal entries, duplicate removal would shrink the
  // result and hide the limit.
  std::string sixtyFour = "[";
  for (int i = 1; i <= 64; ++i) sixtyFour += std::string(i > 1 ? "," : "") + R"({"ip":"10.0.0.1","port":)" + std::to_string(i) + "}";
  std::string sixtyFive = sixtyFour + R"(,{"ip":"10.0.0.1","port":65}])";
  sixtyFour += "]";
  // Unknown members are ignored and a repeated candidate is dropped, keeping the first one's
  // place. One bad entry refuses the whole array, as does an empty array. A port written as 5.0 is
  // refused even though its value is whole.
  const Case cases[] = {
      {R"([{"ip":"1.2.3.4","port":5,"extra":true}])", std::vector<std::string>{"1.2.3.4:5"}},
      {R"([{"ip":"1.2.3.4","port":5},{"ip":"5.6.7.8","port":9},{"ip":"1.2.3.4","port":5}])",
       std::vector<std::string>{"1.2.3.4:5", "5.6.7.8:9"}},
      {R"([{"ip":"1.2.3.4","port":"5"}])", std::nullopt},
      {R"([{"ip":"1.2.3.4","port":5.0}])", std::nullopt},
      {R"([{"ip":"1.2.3.4","port":0}])", std::nullopt},
      {R"([{"ip":"1.2.3.4","port":65536}])", std::nullopt},
      {R"([{"ip":"1.2.3.4"}])", std::nullopt},
      {R"([{"port":5}])", std::nullopt},
      {R"([{}])", std::nullopt},
      {R"([5])", std::nullopt},
      {R"([{"ip":"1.2.3.4","port":5},{"ip":"224.0.0.1","port":5}])", std::nullopt},
      {"[]", std::nullopt},
      {R"({"ip":"1.2.3.4","port":5})", std::nullopt},
      {sixtyFive, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = TCPPunchCandidate::parseArray(parsed(c.text));
    // Must be fatal: the comparison below dereferences the expected list, which is set only if
    // both sides agree on acceptance.
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.text;
    if (!result) {
      EXPECT_EQ(result.error(), invalid);
      continue;
    }
    std::vector<std::string> got;
    for (const auto& candidate : *result) got.push_back(candidate.ip + ":" + std::to_string(candidate.port));
    EXPECT_EQ(got, *c.expected) << c.text;
  }
  auto all = TCPPunchCandidate::parseArray(parsed(sixtyFour));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 64u);
}

TEST(TCPPunchCandidate, ObserverReply) {
  // Builds a reply of exactly the requested length. Both tails are three bytes, so the feed flag
  // swaps only the last byte. Head and tail take 55 bytes, so 512 gives 457 filler characters; a
  // total below 55 would wrap the unsigned subtraction.
  auto padded = [](std::size_t total, bool feed) {
    std::string head = R"({"publicIp":"203.0.113.7","publicPort":40000,"pad":")";
    std::string tail = feed ? "\"}\n" : "\"} ";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string line;
    std::optional<TCPPunchCandidate> expected;
  };
  const auto good = *TCPPunchCandidate::make("203.0.113.7", 40000);
  // A reply is one line that ends in a newline, at most 512 bytes with the newline counted. A
  // carriage return before it is tolerated, but a second line is not.
  const Case cases[] = {
      {"{\"publicIp\":\"203.0.113.7\",\"publicPort\":40000}\n", good},
      {"{\"publicIp\":\"203.0.113.7\",\"publicPort\":40000}", std::nullopt},
      {"{\"publicIp\":\"203.0.113.7\",\"publicPort\":40000}\r\n", good},
      {padded(512, true), good},
      {padded(513, true), std::nullopt},
      {padded(512, false), std::nullopt},
      {"{\"publicIp\":\"203.0.113.7\",\"publicPort\":\"40000\"}\n", std::nullopt},
      {"{\"publicIp\":\"203.0.113.7\",\"publicPort\":0}\n", std::nullopt},
      {"{\"publicIp\":\"224.0.0.1\",\"publicPort\":40000}\n", std::nullopt},
      {"{\"publicIp\":\"203.0.113.7\"}\n", std::nullopt},
      {"[\"203.0.113.7\",40000]\n", std::nullopt},
      {"{\"publicIp\":\"203.0.113.7\",\"publicPort\":40000}\n{}\n", std::nullopt},
      {"not json\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = TCPPunchCandidate::observerReply(asBytes(c.line));
    EXPECT_EQ(errorOf(result), c.expected ? std::nullopt : std::optional(invalid)) << c.line.size() << ": " << c.line;
    if (result && c.expected) {
      EXPECT_EQ(*result, *c.expected);
    }
  }
}

TEST(TCPPunchObservationEndpoint, FromCandidate) {
  TCPPunchObservationEndpoint endpoint(*TCPPunchCandidate::make("198.51.100.3", 34783));
  EXPECT_EQ(endpoint, (TCPPunchObservationEndpoint{"198.51.100.3", 34783}));
}

TEST(TCPPunchObservationEndpoint, OfficialOnlyForTheDefaultGatewayPorts) {
  // The host must match exactly: upper case or a trailing dot loses the offer, even though DNS
  // treats such names as equivalent.
  const std::string gateway = KeloGatewayEndpoint::host();
  std::string upper = gateway;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string host;
    std::uint16_t port;
    bool offered;
  };
  const Case cases[] = {
      {gateway, 17985, true},   {gateway, 17984, true},         {gateway, 17885, true},
      {gateway, 17986, false},  {gateway, 443, false},          {gateway, 0, false},
      {upper, 17985, false},    {gateway + ".", 17985, false},  {"127.0.0.1", 17984, false},
      {"", 17984, false},
  };
  for (const auto& c : cases) {
    auto official = TCPPunchObservationEndpoint::official(c.host, c.port);
    ASSERT_EQ(official.has_value(), c.offered) << c.host << ":" << c.port;
    if (official) {
      EXPECT_EQ(official->host, TCPPunchObservationEndpoint::serviceHost());
      // The port stays the same whichever of the three accepted gateway ports was given.
      EXPECT_EQ(official->port, 34783);
    }
  }
}

TEST(TCPPunchGatherer, CountAndTimeoutBounds) {
  struct Case {
    std::int64_t count;
    double timeout;
    bool accepted;
  };
  // NaN compares false with both limits, so a check that only rejects values below or above the
  // range would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Both ranges include their ends: 1 to 24 for the count and 0.05 to 8.0 for the timeout.
  const Case cases[] = {
      {1, 0.05, true},  {24, 8.0, true},   {4, 2.5, true},   {0, 2.5, false},   {25, 2.5, false},
      {-1, 2.5, false}, {4, 0.049, false}, {4, 8.001, false}, {4, nan, false},   {4, inf, false},
      {4, -inf, false}, {4, 0.0, false},
  };
  const TCPPunchObservationEndpoint endpoint{"127.0.0.1", 9};
  for (const auto& c : cases) {
    auto gatherer = TCPPunchGatherer::make(endpoint, c.count, c.timeout);
    EXPECT_EQ(errorOf(gatherer), c.accepted ? std::nullopt : std::optional(invalid))
        << c.count << " / " << c.timeout;
    if (gatherer) {
      EXPECT_EQ((*gatherer)->count(), c.count);
      EXPECT_EQ((*gatherer)->queue().label(), "velmora.apple.tcp-punch.gather");
    }
  }
  // A candidate can stand in for the endpoint, and the count limit still applies: 25 is refused
  // here, while 2 with the same address succeeds.
  auto fromCandidate = TCPPunchGatherer::make(*TCPPunchCandidate::make("127.0.0.1", 9), 25, 1.0);
  EXPECT_EQ(errorOf(fromCandidate), std::optional(invalid));
  auto fromCandidateGood = TCPPunchGatherer::make(*TCPPunchCandidate::make("127.0.0.1", 9), 2, 1.0);
  ASSERT_TRUE(fromCandidateGood);
  EXPECT_EQ((*fromCandidateGood)->endpoint(), (TCPPunchObservationEndpoint{"127.0.0.1", 9}));
}

}  // namespace
}  // namespace velmora
