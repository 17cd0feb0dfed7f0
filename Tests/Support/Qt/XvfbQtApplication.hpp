#pragma once

#include <gtest/gtest.h>

#include <string>

namespace velmora::testing {

enum class XvfbQtApplication {
  ready,          // the process's application runs on the private server
  otherPlatform,  // another test of the process made it first elsewhere: skip (ctest runs it alone)
  noServer,       // Xvfb did not start: a failure
};

// For tests that need a real X server (OpenGL, real key codes): when the process has no Qt
// application yet, starts a private Xvfb and makes the application on it with the xcb platform.
// `why` says what went wrong.
XvfbQtApplication qtTestApplicationOnXvfb(std::string* why = nullptr);

// ":N" of the server above; empty when it was not started.
const std::string& qtTestDisplay();

// A fixture whose tests run with the application on the private server. Derived fixtures call
// XvfbQtTest::SetUp() first and return when IsSkipped() or HasFatalFailure().
class XvfbQtTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace velmora::testing
