#include "Support/TestMain.hpp"

#include <gtest/gtest.h>

namespace {

velmora::DispatchRuntime* processRuntime = nullptr;

}  // namespace

namespace velmora::testing {

DispatchRuntime& testRuntime() { return *processRuntime; }

}  // namespace velmora::testing

int main(int argc, char** argv) {
  velmora::DispatchRuntime runtime;
  processRuntime = &runtime;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
