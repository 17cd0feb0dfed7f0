/*
 * Checks the logger by two routes: records that LogCapture sees in memory, and the text line
 * written to stderr. A capture sees records from loggers made elsewhere, so its counts hold only
 * while no other code logs in the same process. The stderr test lets gtest redirect the stream
 * around a single record.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "Support/LogCapture.hpp"

namespace velmora {
namespace {

TEST(UnifiedLog, CaptureSeesRecordsWithTheirFieldsOnlyDuringItsLifetime) {
  UnifiedLog control(std::string(UnifiedLog::engineSubsystem), "control");
  control.info("before");
  LogCapture outer;
  control.info("{\"phase\":\"gatewayReady\"}");
  {
    LogCapture inner;
    UnifiedLog("ai.zentiq.velmora.kelo", "host-transport").error("Velmora host: stopped");
    // Both captures are live here: the inner one holds just this record, while the outer one also
    // counts it among its three.
    ASSERT_EQ(inner.records().size(), 1u);
    EXPECT_EQ(inner.count("host-transport"), 1u);
  }
  control.debug("after");

  auto records = outer.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, LogLevel::info);
  EXPECT_EQ(records[0].subsystem, "ai.zentiq.velmora.kelo");
  EXPECT_EQ(records[0].category, "control");
  EXPECT_EQ(records[0].message, "{\"phase\":\"gatewayReady\"}");
  EXPECT_EQ(records[1].level, LogLevel::error);
  EXPECT_EQ(records[2].level, LogLevel::debug);
  EXPECT_FALSE(outer.contains("before"));
  EXPECT_TRUE(outer.contains("Velmora host: "));
  outer.clear();
  EXPECT_TRUE(outer.records().empty());
}

TEST(UnifiedLog, EveryRecordIsOneStderrLineWithItsFields) {
  testing::internal::CaptureStderr();
  UnifiedLog("ai.zentiq.velmora.kelo", "cadence").notice("two\nlines\tand \x01 control");
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.empty());
  // If the first newline is also the last character, the message's own newline was escaped and the
  // record takes exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_NE(out.find(" notice [ai.zentiq.velmora.kelo:cadence] two\\nlines\\tand \\x01 control\n"),
            std::string::npos)
      << out;
}

TEST(UnifiedLog, ConcurrentLoggingLosesNoRecord) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      UnifiedLog log("ai.zentiq.velmora.kelo", "stress-" + std::to_string(t));
      for (int i = 0; i < 100; ++i) log.debug("tick");
    });
  }
  for (auto& thread : threads) thread.join();
  // Joining first means all 4 x 100 records were issued before the count is read.
  EXPECT_EQ(capture.records().size(), 400u);
  EXPECT_EQ(capture.count("stress-2"), 100u);
}

}  // namespace
}  // namespace velmora
