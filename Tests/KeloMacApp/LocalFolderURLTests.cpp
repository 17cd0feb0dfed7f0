// The folder a password admission grants is named by a file URL that the host's admission reads
// back to the very same path.
#include <gtest/gtest.h>

#include "KeloMacApp/LocalFolderURL.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"

namespace velmora {
namespace {

TEST(LocalFolderURL, EveryHomePathComesBackAsItselfAndNothingElse) {
  const char* const table[] = {
      "/home/me",
      "/home/what?",
      "/home/me#2",
      "/home/%41",      // an escape-looking name is not an escape
      "/home/a b",
      "/home/한글 폴더",
      "/home/a+b;c=d&e",
      "/home/x?y#z%2F",
  };
  for (const char* path : table) {
    const auto url = localFolderURL(QString::fromUtf8(path));
    EXPECT_TRUE(url.starts_with("file:///")) << url;
    const auto back = KeloIncomingFileSelection::localPath(url);
    ASSERT_TRUE(back.has_value()) << path << " -> " << url;
    EXPECT_EQ(back->string(), path) << url;
  }
}

}  // namespace
}  // namespace velmora
