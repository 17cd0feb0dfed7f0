/*
 * Loads a run's configuration in three stages, and the first failing stage decides the Failure
 * returned. The file URL is turned into a path, then the folder and the file in it are opened and
 * checked through their descriptors, and last the text is parsed and validated against the
 * caller's values. Each check uses fstat on a descriptor already open, so it describes the very
 * object that is read afterwards.
 */
#include "KeloMacCore/Mobile/NativeUIQARunFolder.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Mobile/NativeUIQARunPath.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Platform/PosixIO.hpp"

namespace velmora {

namespace {

// Mode 0644 passes and 0664 fails, because the group write bit is set. Ownership is compared with
// the effective user, not the real one.
bool ownedByUserAndNotWritableByOthers(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::expected<NativeUIQAConfiguration, NativeUIQARunFolder::Failure> NativeUIQARunFolder::loadAndValidate(
    std::string_view root, std::string_view bundleID, std::span<const std::string> arguments,
    std::string_view binarySHA256, double now, const InstallationSettings& settings) {
  auto path = NativeUIQARunPath::parse(root);
  if (!path) return std::unexpected(Failure::scope);

  // Without O_DIRECTORY, so a symbolic link reports ELOOP rather than ENOTDIR; the type is checked below.
  FileDescriptor folder(::open(path->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(errno == ELOOP ? Failure::scope : Failure::unreadable);
  struct stat folderInfo {};
  if (::fstat(folder.get(), &folderInfo) != 0) return std::unexpected(Failure::unreadable);
  if (!S_ISDIR(folderInfo.st_mode)) return std::unexpected(Failure::unreadable);
  if (!ownedByUserAndNotWritableByOthers(folderInfo)) return std::unexpected(Failure::scope);

  const std::string fileName(NativeUIQAConfiguration::configurationFileName);
  // The name is resolved inside the folder descriptor checked above, so renaming or replacing the
  // folder's path has no effect here. O_NONBLOCK keeps the open from waiting on a FIFO of this
  // name, which S_ISREG then refuses.
  FileDescriptor file(::openat(folder.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno == ELOOP ? Failure::scope : Failure::unreadable);
  struct stat fileInfo {};
  if (::fstat(file.get(), &fileInfo) != 0) return std::unexpected(Failure::unreadable);
  if (!S_ISREG(fileInfo.st_mode)) return std::unexpected(Failure::unreadable);
  // A second link could be a name in a folder someone else controls.
  if (!ownedByUserAndNotWritableByOthers(fileInfo) || fileInfo.st_nlink != 1) return std::unexpected(Failure::scope);
  if (fileInfo.st_size < 0 || static_cast<std::size_t>(fileInfo.st_size) > maxConfigurationSize) {
    return std::unexpected(Failure::unreadable);
  }

  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(Failure::unreadable);
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // The file may grow after fstat, so the limit is applied again to the bytes read: 65536 pass,
    // 65537 do not.
    if (text.size() > maxConfigurationSize) return std::unexpected(Failure::unreadable);
  }

  auto configuration = NativeUIQAConfiguration::parse(text);
  if (!configuration) return std::unexpected(Failure::malformed);
  if (!configuration->validate(root, bundleID, arguments, binarySHA256, now, settings)) {
    return std::unexpected(Failure::scope);
  }
  return std::move(*configuration);
}

}  // namespace velmora
