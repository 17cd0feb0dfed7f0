#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// Codec of the file conversation: one message per PSC body of the file channel. Names follow the
// stricter Windows rules because either side may be a Windows machine. All integers little-endian.
struct PSCFileWire {
  static constexpr std::uint8_t version = 1;
  static constexpr std::size_t headerSize = 8;
  static constexpr std::size_t fieldSize = 520;
  static constexpr std::size_t entrySize = 544;
  static constexpr std::size_t maxEntries = 1024;
  static constexpr std::size_t maxPayload = 4 + maxEntries * entrySize;  // 557,060
  static constexpr std::size_t chunkSize = 32768;
  static constexpr std::uint64_t maxFile = 4294967296;  // 4 GiB, itself allowed
  static constexpr std::size_t startPayloadSize = 1064;
  static constexpr std::size_t placesPayloadSize = 4 * fieldSize;

  // Message types inside the body (not PSC frame types).
  struct Type {
    static constexpr std::uint8_t list = 0x01;
    static constexpr std::uint8_t start = 0x02;
    static constexpr std::uint8_t chunk = 0x03;
    static constexpr std::uint8_t cancel = 0x04;
    static constexpr std::uint8_t remove = 0x05;
    static constexpr std::uint8_t makeDirectory = 0x06;
    static constexpr std::uint8_t rename = 0x07;
    static constexpr std::uint8_t pull = 0x08;
    static constexpr std::uint8_t listing = 0x81;
    static constexpr std::uint8_t accepted = 0x82;
    static constexpr std::uint8_t ack = 0x83;
    static constexpr std::uint8_t complete = 0x84;
    static constexpr std::uint8_t refused = 0x85;
    static constexpr std::uint8_t result = 0x86;
    static constexpr std::uint8_t roots = 0xA0;
    static constexpr std::uint8_t placesRequest = 0xA1;
    static constexpr std::uint8_t places = 0xA2;
  };

  struct Message {
    std::uint8_t type = 0;
    std::uint16_t job = 0;
    Bytes payload;
    bool operator==(const Message&) const = default;
  };

  struct Entry {
    std::string name;
    std::uint64_t size = 0;
    bool directory = false;

    // Standard Base64 of the name's UTF-8 bytes: stable identity in lists.
    std::string id() const;
    // The name in canonical composition (NFC).
    std::string displayName() const;
    bool operator==(const Entry&) const = default;
  };

  // The four host places of a places reply, in wire order: desktop, documents, home, downloads.
  struct Places {
    std::string desktop;
    std::string documents;
    std::string home;
    std::string downloads;
    bool operator==(const Places&) const = default;
  };
  enum class Place : std::size_t { desktop = 0, documents = 1, home = 2, downloads = 3 };
  static constexpr std::size_t placeOffset(Place place) {
    return static_cast<std::size_t>(place) * fieldSize;
  }

  struct Start {
    std::string folder;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool operator==(const Start&) const = default;
  };
  // Views into the message's payload; valid while that message lives.
  struct Chunk {
    std::uint64_t offset = 0;
    ByteView data;
  };
  struct Ack {
    std::uint64_t offset = 0;
    std::uint64_t received = 0;
    bool operator==(const Ack&) const = default;
  };
  struct Completion {
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;  // absent: the sender sent no checksum (flag 0, CRC 0)
    bool operator==(const Completion&) const = default;
  };

  // Builders: each returns the complete message (header and payload).
  static std::expected<Bytes, PSCDataError> message(std::uint8_t type, std::uint16_t job, ByteView payload);
  static std::expected<Bytes, PSCDataError> directory(std::string_view path);
  static std::expected<Bytes, PSCDataError> start(std::uint16_t job, std::string_view folder,
                                                  std::string_view name, std::uint64_t size,
                                                  std::uint32_t crc);
  static std::expected<Bytes, PSCDataError> chunk(std::uint16_t job, std::uint64_t offset, ByteView data);
  static Bytes ack(std::uint16_t job, std::uint64_t offset, std::uint64_t received);
  static Bytes complete(std::uint16_t job, std::uint64_t size, std::uint32_t crc);
  static std::expected<Bytes, PSCDataError> pull(std::string_view path);
  static std::expected<Bytes, PSCDataError> makeDirectory(std::string_view path);
  static std::expected<Bytes, PSCDataError> rename(std::string_view from, std::string_view to);
  static std::expected<Bytes, PSCDataError> places(const Places& places);

  // Readers.
  static std::expected<Message, PSCDataError> parse(ByteView data);
  static std::expected<std::vector<Entry>, PSCDataError> entries(const Message& message);
  static std::expected<std::string, PSCDataError> field(ByteView payload, std::size_t offset);
  static std::expected<Start, PSCDataError> readStart(const Message& message);
  static std::expected<Chunk, PSCDataError> readChunk(const Message& message);
  static std::expected<Ack, PSCDataError> readAck(const Message& message);
  static std::expected<Completion, PSCDataError> readCompletion(const Message& message);
  // The two path fields of delete, make folder, rename and pull (1,040 bytes).
  static std::expected<std::pair<std::string, std::string>, PSCDataError> readPaths(const Message& message);

  // Rules.
  static std::expected<Bytes, PSCDataError> path(std::string_view path);
  static std::expected<void, PSCDataError> filename(std::string_view name);
  static std::expected<std::string, PSCDataError> join(std::string_view folder, std::string_view name);
};

}  // namespace velmora
