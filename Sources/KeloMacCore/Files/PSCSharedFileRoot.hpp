#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KeloMacCore/Files/AppleTransferStream.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

class AppleTransferSink;

// The one folder a host shares, held as an open directory descriptor under a lease. Once the lease
// is off (revoked, or the authorization check said no once) it never comes back, and every
// operation fails with `denied`. Every operation walks from the root descriptor one validated name
// at a time, never follows a symbolic link, never leaves the root's device, and re-checks the open
// folders against their recorded identities before and after each step. Operations (everything
// but `authorized`, `revoke` and `description`) run on one queue.
class PSCSharedFileRoot : public std::enable_shared_from_this<PSCSharedFileRoot> {
 public:
  using Authorize = std::function<bool()>;
  using Permitted = std::function<bool()>;
  static constexpr std::size_t maxNames = 32;
  static constexpr std::size_t maxEntries = 1024;
  static constexpr std::size_t maxPathBytes = 519;
  // How long a look at the folders (and a sent file's entry) stands for the asks of the chunks that
  // follow it.
  static constexpr std::int64_t placeReuse = 10'000'000;  // ns

  // When a transfer's last look at its folders passed; the first ask of a transfer always looks.
  class RecentLook {
   public:
    bool fresh() const;
    void passed();

   private:
    std::atomic<std::int64_t> at_{0};  // steady clock, ns; 0: never
  };

  enum class Kind { directory, regular, symbolicLink, other };

  struct Node {
    std::string name;  // as the file system gave it
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    // Set for an entry listed as `other` only because it cannot be served (a name that is not
    // UTF-8, another device): what an operation that would enter it fails with.
    std::optional<PSCDataError> refusal;
    bool operator==(const Node&) const = default;
  };

  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t type = 0;  // file-type bits of the mode
    bool operator==(const Identity&) const = default;
  };

  // An open folder at or below the root; lives for one operation (or one upload).
  class Directory {
   public:
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    // Root check, own identity, the parent chain and this folder's name in it, root check again.
    std::expected<void, PSCDataError> validate(bool write) const;
    // For the asks of every chunk: the transfer's walk that passed less than placeReuse ago
    // answers, the lease and the grant asked each time. A sent file is still checked on its
    // descriptor around every chunk.
    std::expected<void, PSCDataError> validateRecent(bool write, RecentLook& look) const;
    int descriptor() const { return descriptor_; }

   private:
    friend class PSCSharedFileRoot;
    Directory(std::shared_ptr<const PSCSharedFileRoot> owner, int descriptor, std::vector<std::string> names,
              Identity identity, std::shared_ptr<Directory> parent);
    std::shared_ptr<const PSCSharedFileRoot> owner_;
    int descriptor_;
    std::vector<std::string> names_;
    Identity identity_;
    std::shared_ptr<Directory> parent_;
  };

  // An upload in progress into a validated folder; dropping it aborts the staged file.
  class Receive {
   public:
    ~Receive();
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;
    std::expected<void, PSCDataError> append(ByteView data, std::uint64_t offset);
    // Hex SHA-256 of the committed file.
    std::expected<std::string, PSCDataError> commit(std::uint64_t size, std::uint32_t checksum);
    bool abort();
    std::uint64_t received() const { return received_; }
    const std::shared_ptr<Directory>& directory() const { return directory_; }

   private:
    friend class PSCSharedFileRoot;
    Receive(std::shared_ptr<Directory> directory, std::unique_ptr<AppleTransferSink> sink, Permitted permitted);
    std::shared_ptr<Directory> directory_;
    std::unique_ptr<AppleTransferSink> sink_;
    Permitted permitted_;
    std::uint64_t received_ = 0;
    RecentLook look_;
  };

  struct DeleteFailure {
    PSCDataError cause = PSCDataError::io;
    std::size_t removed = 0;  // entries removed before the failure
  };

  // Asks the check, resolves symbolic links in the path, opens the folder, asks the check again.
  // `denied` when the check says no or the path is not absolute; otherwise an error from errno.
  static std::expected<std::shared_ptr<PSCSharedFileRoot>, PSCDataError> open(const std::filesystem::path& folder,
                                                                              bool writable, Authorize authorized);
  ~PSCSharedFileRoot();
  PSCSharedFileRoot(const PSCSharedFileRoot&) = delete;
  PSCSharedFileRoot& operator=(const PSCSharedFileRoot&) = delete;

  // The lease is on, the check still answers true and the path still names the folder that was
  // opened; the first failure turns the lease off for good. Any thread.
  bool authorized() const;
  // The same, taking a look at the folder's place made less than 10 ms ago: for the several asks
  // of handling one chunk. Every step on the folder still re-opens its path (check()).
  bool stillAuthorized() const;
  void revoke();
  bool writable() const { return writable_; }
  int descriptor() const { return descriptor_; }
  const std::filesystem::path& rootPath() const { return rootPath_; }

  // Remote paths: "/" then 1 to 32 names separated by "/" ("\" counts as "/"), one trailing
  // separator ignored, each name passing the wire's file-name rules.
  std::expected<std::vector<Node>, PSCDataError> list(std::string_view path) const;
  // Count of removed entries; a tree of at most 1,024 entries and 32 levels.
  std::expected<std::size_t, DeleteFailure> remove(std::string_view path) const;
  std::expected<void, PSCDataError> makeDirectory(std::string_view path) const;
  std::expected<void, PSCDataError> rename(std::string_view from, std::string_view to) const;
  std::expected<std::unique_ptr<Receive>, PSCDataError> receive(std::string_view path, Permitted permitted) const;
  // Opens a single-linked regular file for sending; the whole-file pass is the caller's
  // (`AppleTransferStream::prepare`), so it can run off the caller's queue.
  std::expected<AppleTransferStream::Opened, PSCDataError> openSource(std::string_view path,
                                                                      Permitted permitted) const;
  std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> openStream(std::string_view path,
                                                                               Permitted permitted) const;

  // Splits a remote path into its names (empty for "/").
  static std::expected<std::vector<std::string>, PSCDataError> components(std::string_view path);

  std::string description() const;

 private:
  PSCSharedFileRoot(Authorize authorize, std::filesystem::path rootPath, int descriptor, Identity identity,
                    bool writable);
  // The lease and the grant, switching the lease off when either fails; with the place, also
  // that the folder is still where it was opened.
  bool granted(bool checkPlace, bool reusePlace = false) const;
  // With `reuse`, a look that found the folder in its place less than placeReuse ago answers.
  bool samePlace(bool reuse) const;
  std::expected<void, PSCDataError> check(bool write) const;
  std::expected<std::shared_ptr<Directory>, PSCDataError> rootDirectory() const;
  std::expected<std::shared_ptr<Directory>, PSCDataError> child(const std::shared_ptr<Directory>& directory,
                                                                const std::string& name) const;
  std::expected<std::shared_ptr<Directory>, PSCDataError> walk(const std::vector<std::string>& names,
                                                               std::size_t count) const;
  std::expected<std::pair<std::shared_ptr<Directory>, std::string>, PSCDataError> parent(
      std::string_view path) const;
  std::expected<std::vector<Node>, PSCDataError> children(const Directory& directory) const;

  mutable std::mutex leaseLock_;
  mutable bool enabled_ = true;
  mutable std::atomic<std::int64_t> placeConfirmed_{0};  // steady clock, ns; 0: never
  const Authorize authorize_;
  const std::filesystem::path rootPath_;
  const int descriptor_;
  const Identity identity_;
  const bool writable_;
};

}  // namespace velmora
