#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// Bodies of the file-clipboard messages: intent (the peer's offer), query (a request for a paste
// target) and target reply. Pure functions and value types; ids, ordering and deadlines belong to
// the state machine. Integers little-endian, paths in 520-byte text fields.
struct PSCClipboardFileWire {
  static constexpr std::size_t maximumItems = 32;
  static constexpr std::size_t intentHeaderSize = 24;
  static constexpr std::size_t itemRecordSize = 536;
  static constexpr std::size_t maximumIntentBytes = intentHeaderSize + maximumItems * itemRecordSize;  // 17,176
  static constexpr std::size_t querySize = 8;
  static constexpr std::size_t targetSize = 532;
  static constexpr std::size_t maximumSourceComponents = 256;
  static constexpr std::uint64_t maximumFileBytes = std::uint64_t{1} << 32;    // 4 GiB, itself allowed
  static constexpr std::uint64_t maximumItemBytes = std::uint64_t{1} << 42;    // 4 TiB, itself allowed

  // One offered file or folder. Only built through make, so every Item obeys the source-path and
  // size rules.
  class Item {
   public:
    static std::expected<Item, PSCDataError> make(std::string sourcePath, bool directory,
                                                  std::uint64_t totalBytes);

    const std::string& sourcePath() const { return sourcePath_; }
    bool directory() const { return directory_; }
    std::uint64_t totalBytes() const { return totalBytes_; }
    // Last component, split on both separators; empty when there is none.
    std::string name() const;
    std::string displayName() const;  // name in NFC

    bool operator==(const Item&) const = default;

   private:
    Item(std::string sourcePath, bool directory, std::uint64_t totalBytes)
        : sourcePath_(std::move(sourcePath)), directory_(directory), totalBytes_(totalBytes) {}
    std::string sourcePath_;
    bool directory_;
    std::uint64_t totalBytes_;
  };

  // One offer. The default value is the empty (withdrawn) offer.
  class Intent {
   public:
    Intent() = default;
    // Applies the intent rule: at most 32 items, a non-zero id when not empty, no two items that
    // would land under one name (exists), a total of at most 4 TiB.
    static std::expected<Intent, PSCDataError> make(std::uint64_t id, std::vector<Item> items);

    std::uint64_t id() const { return id_; }
    const std::vector<Item>& items() const { return items_; }
    std::uint64_t totalBytes() const { return totalBytes_; }
    bool cleared() const { return items_.empty(); }

    bool operator==(const Intent&) const = default;

   private:
    std::uint64_t id_ = 0;
    std::vector<Item> items_;
    std::uint64_t totalBytes_ = 0;
  };

  enum class TargetKind : std::uint8_t { desktop = 1, explorer = 2 };

  struct Target {
    std::uint64_t id = 0;
    std::uint8_t status = 1;           // 0 available; 1 or 2 none
    std::optional<TargetKind> kind;    // only when available
    std::string path;                  // as received, trailing separator kept; empty when none
    bool available() const { return status == 0; }
    bool operator==(const Target&) const = default;
  };

  static std::expected<Intent, PSCDataError> decodeIntent(ByteView body);
  static std::expected<Bytes, PSCDataError> encodeIntent(const Intent& intent);
  static std::expected<Bytes, PSCDataError> query(std::uint64_t id);
  static std::expected<Target, PSCDataError> decodeTarget(ByteView body);
  // An absolute source path on the peer (POSIX "/a/b" or drive "C:\a\b"), every component a valid
  // file name; never a root, never relative.
  static std::expected<void, PSCDataError> validateSource(std::string_view path);
};

}  // namespace velmora
