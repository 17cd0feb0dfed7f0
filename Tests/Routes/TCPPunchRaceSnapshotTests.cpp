/*
 * Checks that a race snapshot survives the trip to JSON text and back, how record() sorts error
 * codes into domains, and which documents fromJSON refuses. The counters are required in the JSON,
 * while the outcome and the last network error appear only when set.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ios>
#include <string>
#include <system_error>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Routes/TCPPunchRace.hpp"

namespace velmora {
namespace {

TEST(TCPPunchRaceSnapshot, JSONRoundTripAndOptionalFields) {
  TCPPunchRaceSnapshot empty;
  auto json = empty.toJSON();
  ASSERT_TRUE(json.isObject());
  // The ten are the counters, written even when zero.
  EXPECT_EQ(json.asObject()->size(), 10u) << "the optional fields are left out when absent";
  EXPECT_EQ(TCPPunchRaceSnapshot::fromJSON(json), empty);

  TCPPunchRaceSnapshot full;
  full.attempts = 12;
  full.helloStarted = 3;
  full.peakActive = 8;
  full.nominationCount = 1;
  full.waitingEvents = 4;
  full.failedDials = 5;
  full.cancelledDials = 6;
  full.dialExpirations = 7;
  full.factoryRejections = 2;
  full.handshakeFailures = 1;
  full.record(std::error_code(ECONNREFUSED, std::system_category()));
  full.outcome = TCPPunchRaceSnapshot::Outcome::notConnected;
  auto text = full.toJSON().serialize();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"lastNetworkErrorDomain\":\"posix\""), std::string::npos);
  EXPECT_NE(text->find("\"outcome\":\"notConnected\""), std::string::npos);
  auto parsed = JSONValue::parse(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(TCPPunchRaceSnapshot::fromJSON(*parsed), full);

  // This code is in the generic category, while the earlier ECONNREFUSED was in the system
  // category. Both count as posix.
  full.record(std::make_error_code(std::errc::io_error));
  EXPECT_EQ(full.lastNetworkErrorDomain, TCPPunchRaceSnapshot::ErrorDomain::posix);
  // A foreign category also clears the stored code, so an earlier errno value is not left standing
  // next to the domain "other".
  full.record(std::error_code(1, std::iostream_category()));
  EXPECT_EQ(full.lastNetworkErrorDomain, TCPPunchRaceSnapshot::ErrorDomain::other);
  EXPECT_FALSE(full.lastNetworkErrorCode);

  // In order: counters missing, an array instead of an object, an unknown outcome name, and a
  // counter given as text.
  for (const char* bad : {R"({"attempts":1})", R"([])",
                          R"({"attempts":0,"helloStarted":0,"peakActive":0,"nominationCount":0,"waitingEvents":0,)"
                          R"("failedDials":0,"cancelledDials":0,"dialExpirations":0,"factoryRejections":0,)"
                          R"("handshakeFailures":0,"outcome":"won"})",
                          R"({"attempts":"0","helloStarted":0,"peakActive":0,"nominationCount":0,"waitingEvents":0,)"
                          R"("failedDials":0,"cancelledDials":0,"dialExpirations":0,"factoryRejections":0,)"
                          R"("handshakeFailures":0})"}) {
    auto value = JSONValue::parse(bad);
    ASSERT_TRUE(value) << bad;
    EXPECT_FALSE(TCPPunchRaceSnapshot::fromJSON(*value)) << bad;
  }
}

}  // namespace
}  // namespace velmora
