#include "Support/TestMain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Support/TempDirectory.hpp"

namespace {

velmora::DispatchRuntime* processRuntime = nullptr;

// Settings, data, cache, state and runtime folders of the test process's own, so that no test
// (nor a program it starts, which inherits them) reads or writes the user's real ones. Removed
// at the process's end, also when a test ends it with exit().
class PrivateUserFolders {
 public:
  PrivateUserFolders() {
    const struct {
      const char* variable;
      const char* folder;
    } folders[] = {{"XDG_CONFIG_HOME", "config"},
                   {"XDG_DATA_HOME", "data"},
                   {"XDG_CACHE_HOME", "cache"},
                   {"XDG_STATE_HOME", "state"},
                   {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto& [variable, folder] : folders) {
      const auto path = root_.path() / folder;
      std::error_code ignored;
      std::filesystem::create_directories(path, ignored);
      ::chmod(path.c_str(), 0700);  // the runtime folder must be the user's alone
      ::setenv(variable, path.c_str(), 1);
    }
  }

 private:
  velmora::test::TempDirectory root_;
};

void usePrivateUserFolders() { static const PrivateUserFolders folders; }

}  // namespace

namespace velmora::testing {

DispatchRuntime& testRuntime() { return *processRuntime; }

}  // namespace velmora::testing

int main(int argc, char** argv) {
  usePrivateUserFolders();
  velmora::DispatchRuntime runtime;
  processRuntime = &runtime;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
