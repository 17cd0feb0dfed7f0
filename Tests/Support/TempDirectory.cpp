/*
 * Ties a temporary directory and an environment variable to object lifetimes: constructors create
 * or change them, and destructors remove or restore them.
 */
#include "Support/TempDirectory.hpp"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace velmora::test {

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // An unset variable leaves previous_ empty, which the destructor tells apart from one set to
  // empty text.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace velmora::test
