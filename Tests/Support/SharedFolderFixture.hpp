#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora::test {

// A temporary tree with a shared folder ("shared") beside things a hostile viewer must never
// reach: a file "O" next to the shared folder, and a folder "outside" holding another "O". Inside
// the shared folder: a folder "a", a link "link" to the outside folder and a second hard link
// "hard" of the outside file. `outsideState()` records everything outside the shared folder
// (names, kinds, sizes, modification times, contents), so a test can show nothing there changed.
class SharedFolderFixture {
 public:
  SharedFolderFixture();

  std::filesystem::path shared() const { return temp_.path() / "shared"; }
  std::filesystem::path outside() const { return temp_.path() / "outside"; }
  const std::filesystem::path& base() const { return temp_.path(); }

  std::map<std::string, std::string> outsideState() const;
  // Every entry below the shared folder (relative names), for "nothing left behind".
  std::map<std::string, std::string> sharedState() const;

  static void write(const std::filesystem::path& file, ByteView bytes);
  static Bytes read(const std::filesystem::path& file);
  static Bytes pattern(std::size_t size, std::uint8_t seed = 7);

 private:
  TempDirectory temp_;
};

}  // namespace velmora::test
