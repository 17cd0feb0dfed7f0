/*
 * Builds a directory tree with links that lead out of a shared folder, and turns what lies inside
 * or outside that folder into maps from entry name to a one-line description. A test can take such
 * a map before and after an action and compare the two. Links are described themselves and not
 * followed, so the inside map does not list the outside folder through the link.
 */
#include "Support/SharedFolderFixture.hpp"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

std::string describeEntry(const fs::path& path) {
  struct stat status {};
  // lstat looks at a link itself, so a link whose target is missing still gets a description
  // instead of "gone".
  if (::lstat(path.c_str(), &status) != 0) return "gone";
  // A 12-byte file with mode 0100644 and two names starts with "33188:12:", then its time, then
  // ":2"; the content follows, so a changed byte shows even when size and time match.
  std::string text = std::to_string(status.st_mode) + ":" + std::to_string(status.st_size) + ":" +
                     std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + ":" +
                     std::to_string(status.st_nlink);
  if (S_ISREG(status.st_mode)) {
    Bytes content = SharedFolderFixture::read(path);
    text += ":" + std::string(asText(content));
  } else if (S_ISLNK(status.st_mode)) {
    text += ":" + fs::read_symlink(path).string();
  }
  return text;
}

void record(const fs::path& top, const fs::path& skip, std::map<std::string, std::string>& out) {
  out[top.string()] = describeEntry(top);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::none, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!skip.empty() && it->path() == skip) {
      // Leaving out the entry alone would still let the walk descend into the skipped folder.
      it.disable_recursion_pending();
      continue;
    }
    out[it->path().lexically_relative(top).string()] = describeEntry(it->path());
  }
}

}  // namespace

SharedFolderFixture::SharedFolderFixture() {
  fs::create_directories(shared() / "a");
  fs::create_directories(outside());
  write(base() / "O", asBytes("outside file"));
  write(outside() / "O", asBytes("outside folder's file"));
  fs::create_directory_symlink(outside(), shared() / "link");
  // A hard link needs an existing file, so "O" has to be written before this.
  fs::create_hard_link(base() / "O", shared() / "hard");
}

std::map<std::string, std::string> SharedFolderFixture::outsideState() const {
  std::map<std::string, std::string> state;
  record(base(), shared(), state);
  state.erase(base().string());  // the temporary folder's own time moves with the shared folder's entries
  // The hard link's count is shared with "hard" inside, which a test may not remove either.
  return state;
}

std::map<std::string, std::string> SharedFolderFixture::sharedState() const {
  std::map<std::string, std::string> state;
  record(shared(), {}, state);
  state.erase(shared().string());
  return state;
}

void SharedFolderFixture::write(const fs::path& file, ByteView bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes SharedFolderFixture::read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes SharedFolderFixture::pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  // The added 1 keeps seed 0 from starting at zero: its first state is 1103527590, which gives the
  // byte 198. Unsigned arithmetic wraps, so the same size and seed give the same bytes on every
  // run.
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : out) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return out;
}

}  // namespace velmora::test
