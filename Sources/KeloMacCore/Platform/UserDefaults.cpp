/*
 * Keeps settings as one JSON object in memory, backed by one file. The constructor reads the file
 * once through Impl::open(), and the outcome decides whether later changes may be saved. Typed
 * getters look a key up under the mutex and give nullopt when it is absent or of another type.
 * Every setter and remove() end in Impl::store(), which writes a complete new document to disk
 * before it replaces the one in memory, so a failed write leaves both as they were.
 */
#include "KeloMacCore/Platform/UserDefaults.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "KeloMacCore/Platform/PosixIO.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const UnifiedLog& defaultsLog() {
  static const UnifiedLog instance(std::string(UnifiedLog::engineSubsystem), "defaults");
  return instance;
}

std::string errnoText(int error) { return std::strerror(error); }

// Resolves to one second, so two files moved aside within the same second get the same stamp;
// quarantine() adds a number to tell them apart.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Keeps an absent file, which may be created, apart from one that exists but cannot be read, which
// must not be overwritten.
enum class ReadOutcome { missing, read, failed };

ReadOutcome readFile(const fs::path& path, std::string& out, int& error) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = errno;
    return error == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    error = errno;
    return ReadOutcome::failed;
  }
  // A directory can be opened read-only without error, so the type is checked before reading. The
  // same error code stands for any other kind that is not a regular file.
  if (!S_ISREG(st.st_mode)) {
    error = EISDIR;
    return ReadOutcome::failed;
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return ReadOutcome::failed;
    }
    if (n == 0) return ReadOutcome::read;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes the whole document next to its final place and renames it over the old one, so a
// crash leaves either the old or the new document, never a mix.
bool writeAtomically(const fs::path& path, std::string_view contents) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ignored;
  // For a/b/defaults.json this creates a with default permissions; b, the settings folder, is made
  // separately below so that only its owner can enter it. A failure here is ignored because the
  // mkdir that follows then fails and is logged.
  fs::create_directories(folder.parent_path().empty() ? fs::path(".") : folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    defaultsLog().error("cannot create the settings folder " + folder.string() + ": " + errnoText(errno));
    return false;
  }

  std::string pattern = path.string() + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X characters, so it needs a mutable, NUL-terminated
  // buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    defaultsLog().error("cannot create a temporary settings file in " + folder.string() + ": " +
                errnoText(errno));
    return false;
  }
  const fs::path temporary(name.data());
  // The data is synced before the rename; otherwise a crash could leave the final name pointing at
  // contents that never reached the disk.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), contents) && ::fsync(fd.get()) == 0;
  // Saved before close() and unlink() can overwrite it.
  int error = errno;
  // close() stands first so that it runs even after an earlier step failed.
  ok = fd.close() && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    defaultsLog().error("cannot write " + path.string() + ": " + errnoText(error));
    return false;
  }
  // The rename is an entry in the folder, so the folder needs a sync of its own to make it
  // durable.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    // The new document is in place; only its durability across a power loss is in doubt.
    defaultsLog().error("cannot sync the settings folder " + folder.string() + ": " + errnoText(errno));
  }
  return true;
}

}  // namespace

struct UserDefaults::Impl {
  fs::path path;
  mutable std::mutex mutex;
  Json document = Json::object();
  UserDefaultsLoad load = UserDefaultsLoad::created;

  // Runs from the constructor, before the object can be shared, and so takes no lock. Unless the
  // file holds a JSON object, document stays the empty object.
  void open() {
    std::string text;
    int error = 0;
    switch (readFile(path, text, error)) {
      case ReadOutcome::missing:
        load = UserDefaultsLoad::created;
        return;
      case ReadOutcome::failed:
        load = UserDefaultsLoad::readOnly;
        defaultsLog().error("cannot read " + path.string() + " (" + errnoText(error) +
                    "); settings start empty and will not be saved");
        return;
      case ReadOutcome::read:
        break;
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object. An
    // empty file and valid JSON such as [1] therefore end in quarantine() too.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_object()) {
      document = std::move(parsed);
      load = UserDefaultsLoad::loaded;
      return;
    }
    quarantine();
  }

  // A document we cannot understand is the user's data all the same: move it aside for
  // inspection instead of overwriting it with the next change.
  void quarantine() {
    const std::string base = path.string() + ".corrupt-" + utcStamp();
    std::string target = base;
    std::error_code ec;
    // If base is taken, the next names tried are base-2, base-3 and so on; the bound keeps the
    // loop finite.
    for (int n = 2; fs::exists(target, ec) && n < 100; ++n) target = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), target.c_str()) == 0) {
      load = UserDefaultsLoad::quarantined;
      defaultsLog().error("settings file " + path.string() + " is not a JSON object; moved to " + target +
                  " and starting empty");
    } else {
      load = UserDefaultsLoad::readOnly;
      defaultsLog().error("settings file " + path.string() + " is not a JSON object and cannot be moved (" +
                  errnoText(errno) + "); settings start empty and will not be saved");
    }
  }

  // The caller must hold the mutex for as long as it uses the pointer, since store() replaces the
  // document it points into.
  const Json* find(std::string_view key) const {
    auto it = document.find(std::string(key));
    return it == document.end() ? nullptr : &*it;
  }

  // Writes the document with the key set (or removed when value is empty); memory changes only
  // once the file has.
  std::expected<void, UserDefaultsError> store(std::string_view key, std::optional<Json> value) {
    // Held through the file write, so changes reach disk one after another and readers wait until
    // a write is done.
    std::lock_guard lock(mutex);
    if (load == UserDefaultsLoad::readOnly) return std::unexpected(UserDefaultsError::readOnly);
    Json next = document;
    if (!value) {
      // Removing an absent key succeeds without touching the file.
      if (next.erase(std::string(key)) == 0) return {};
    } else {
      next[std::string(key)] = std::move(*value);
    }
    std::string text;
    try {
      text = next.dump(2) + "\n";
    } catch (const Json::exception&) {
      return std::unexpected(UserDefaultsError::invalidValue);  // text that is not UTF-8
    }
    if (!writeAtomically(path, text)) return std::unexpected(UserDefaultsError::writeFailed);
    document = std::move(next);
    return {};
  }
};

UserDefaults::UserDefaults(fs::path path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->open();
}

UserDefaults::~UserDefaults() = default;

// XDG_CONFIG_HOME counts only as an absolute path; a relative or unset one falls back to HOME,
// then to the password database, then to the root. With only HOME=/home/u set, the result is
// /home/u/.config/velmora/defaults.json.
fs::path UserDefaults::standardPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const passwd* entry = ::getpwuid(::getuid());
      home = entry != nullptr ? entry->pw_dir : "/";
    }
    base = fs::path(home) / ".config";
  }
  return base / "velmora" / "defaults.json";
}

// The environment is read at the first call; later changes to it do not move the file.
UserDefaults& UserDefaults::standard() {
  static UserDefaults instance(standardPath());
  return instance;
}

// Needs no lock: the path is set in the constructor and not changed afterwards.
const fs::path& UserDefaults::path() const { return impl_->path; }

UserDefaultsLoad UserDefaults::loadResult() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->load;
}

bool UserDefaults::contains(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->find(key) != nullptr;
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* value = impl_->find(key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* value = impl_->find(key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so 9223372036854775808 is a valid integer
  // here but one too large for the signed result.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

// Accepts integers as well, so a stored 3 reads as 3.0.
std::optional<double> UserDefaults::number(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* value = impl_->find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* value = impl_->find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> UserDefaults::json(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* value = impl_->find(key);
  if (value == nullptr) return std::nullopt;
  return value->dump();
}

std::expected<void, UserDefaultsError> UserDefaults::setBool(std::string_view key, bool value) {
  return impl_->store(key, Json(value));
}

std::expected<void, UserDefaultsError> UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  return impl_->store(key, Json(value));
}

// JSON has no form for infinity or NaN, and the library would write them as null. A whole value
// such as 3 is saved as 3.0, which integer() does not accept.
std::expected<void, UserDefaultsError> UserDefaults::setNumber(std::string_view key, double value) {
  if (!std::isfinite(value)) return std::unexpected(UserDefaultsError::invalidValue);
  return impl_->store(key, Json(value));
}

std::expected<void, UserDefaultsError> UserDefaults::setString(std::string_view key, std::string_view value) {
  return impl_->store(key, Json(std::string(value)));
}

// Takes any JSON value, not only objects. The text null stores a null that contains() reports as
// present; remove() is what drops a key.
std::expected<void, UserDefaultsError> UserDefaults::setJSON(std::string_view key, std::string_view jsonText) {
  auto value = Json::parse(jsonText, nullptr, false);
  if (value.is_discarded()) return std::unexpected(UserDefaultsError::invalidValue);
  return impl_->store(key, std::move(value));
}

std::expected<void, UserDefaultsError> UserDefaults::remove(std::string_view key) {
  return impl_->store(key, std::nullopt);
}

}  // namespace velmora
