/*
 * Builds and parses file-transfer messages, each an 8-byte header of type, version, job and
 * payload length followed by a payload. The builders check their arguments, lay out the payload
 * and end in message, which adds the header. On the way in, parse checks only that frame; the
 * caller then picks the reader that fits the message type, and the reader checks the payload.
 * Names and paths are held to shared rules: path decides what fits a field, and filename what may
 * become a file.
 */
#include "KeloMacCore/Wire/PSCFileWire.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"

namespace velmora {

namespace {

using Error = PSCDataError;

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Expects upper-case input. COM1 to COM9 and LPT1 to LPT9 match, while COM0 and COM10 do not.
bool isReservedDeviceName(std::string_view upper) {
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// Windows refuses device names whatever follows the first dot; leading dots are skipped, so
// ".nul" is as dangerous as "nul".
bool hasReservedStem(std::string_view name) {
  // For "..nul.txt" begin is 2 and end is 5, which leaves "nul". A name made of dots alone has no
  // stem; filename refuses it by its trailing dot.
  std::size_t begin = name.find_first_not_of('.');
  if (begin == std::string_view::npos) return false;
  std::size_t end = name.find('.', begin);
  std::string_view stem = name.substr(begin, end == std::string_view::npos ? end : end - begin);
  return isReservedDeviceName(PSCUnicode::upper(stem));
}

// Accepts "/" only when marked as a directory, and a drive as "C:", "C:/" or "C:\" whatever the
// flag says.
bool isRootName(std::string_view name, bool directory) {
  if (name == "/") return directory;
  if (name.size() < 2 || name.size() > 3 || !isASCIILetter(name[0]) || name[1] != ':') return false;
  return name.size() == 2 || name[2] == '/' || name[2] == '\\';
}

std::expected<Bytes, Error> withHeader(std::uint8_t type, std::uint16_t job, ByteWriter payload) {
  return PSCFileWire::message(type, job, payload.buffer());
}

// Appends the path field of path, or reports why it cannot be one.
std::expected<void, Error> appendPath(ByteWriter& out, std::string_view text) {
  auto field = PSCFileWire::path(text);
  if (!field) return fail(field.error());
  out.bytes(*field);
  return {};
}

// Both fields are written even when one has little to say, since readPaths insists on exactly two.
// Job 0 marks a message that belongs to no transfer.
std::expected<Bytes, Error> twoPaths(std::uint8_t type, std::string_view first, std::string_view second) {
  ByteWriter out(2 * PSCFileWire::fieldSize);
  if (auto r = appendPath(out, first); !r) return fail(r.error());
  if (auto r = appendPath(out, second); !r) return fail(r.error());
  return withHeader(type, 0, std::move(out));
}

}  // namespace

std::string PSCFileWire::Entry::id() const {
  // Base64 of the name's raw bytes, so different names get different ids. EVP_EncodeBlock also
  // writes a closing zero byte, hence the extra one: a 5-byte name needs 4 × 2 + 1 = 9 and keeps
  // 8.
  std::string out(4 * ((name.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(name.data()),
                                static_cast<int>(name.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// NFC can change the bytes, so the result is for display; name keeps the bytes as received.
std::string PSCFileWire::Entry::displayName() const { return PSCUnicode::nfc(name); }

std::expected<Bytes, PSCDataError> PSCFileWire::message(std::uint8_t type, std::uint16_t job,
                                                        ByteView payload) {
  // Tested before the size is narrowed to 32 bits for the header.
  if (payload.size() > maxPayload) return fail(Error::limit);
  ByteWriter out(headerSize + payload.size());
  out.u8(type).u8(version).u16(job).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return out.take();
}

std::expected<Bytes, PSCDataError> PSCFileWire::directory(std::string_view path) {
  ByteWriter out(fieldSize);
  if (auto r = appendPath(out, path); !r) return fail(r.error());
  return withHeader(Type::list, 0, std::move(out));
}

std::expected<Bytes, PSCDataError> PSCFileWire::start(std::uint16_t job, std::string_view folder,
                                                      std::string_view name, std::uint64_t size,
                                                      std::uint32_t crc) {
  // Job 0 is refused because it stands for messages outside a transfer. A size of exactly maxFile
  // is allowed.
  if (job == 0 || size > maxFile) return fail(Error::limit);
  if (auto r = filename(name); !r) return fail(r.error());
  ByteWriter out(startPayloadSize);
  if (auto r = appendPath(out, folder); !r) return fail(r.error());
  if (auto r = appendPath(out, name); !r) return fail(r.error());
  // After the two path fields come the size at +0, eight zero bytes at +8, the checksum at +16 and
  // four zero bytes at +20; readStart relies on these positions.
  out.u64(size).u64(0).u32(crc).u32(0);
  return withHeader(Type::start, job, std::move(out));
}

std::expected<Bytes, PSCDataError> PSCFileWire::chunk(std::uint16_t job, std::uint64_t offset,
                                                      ByteView data) {
  // The whole chunk must end at or before maxFile. offset is tested first, so the later
  // subtraction cannot wrap; 11 bytes at maxFile - 10 are refused.
  if (job == 0 || offset > maxFile || data.empty() || data.size() > chunkSize ||
      data.size() > maxFile - offset) {
    return fail(Error::limit);
  }
  ByteWriter out(8 + data.size());
  out.u64(offset).bytes(data);
  return withHeader(Type::chunk, job, std::move(out));
}

Bytes PSCFileWire::ack(std::uint16_t job, std::uint64_t offset, std::uint64_t received) {
  ByteWriter out(16);
  out.u64(offset).u64(received);
  // Dereferenced without a test because message fails only above maxPayload, and this payload is
  // 16 bytes.
  return *withHeader(Type::ack, job, std::move(out));
}

Bytes PSCFileWire::complete(std::uint16_t job, std::uint64_t size, std::uint32_t crc) {
  ByteWriter out(16);
  // The closing 1 says that a checksum is present; readCompletion takes 0 there as none.
  out.u64(size).u32(crc).u32(1);
  return *withHeader(Type::complete, job, std::move(out));
}

std::expected<Bytes, PSCDataError> PSCFileWire::pull(std::string_view path) {
  // twoPaths applies the rule for path fields only, so "." passes here although filename would
  // refuse it.
  return twoPaths(Type::pull, path, ".");
}

std::expected<Bytes, PSCDataError> PSCFileWire::makeDirectory(std::string_view path) {
  return twoPaths(Type::makeDirectory, path, "");
}

std::expected<Bytes, PSCDataError> PSCFileWire::rename(std::string_view from, std::string_view to) {
  return twoPaths(Type::rename, from, to);
}

std::expected<Bytes, PSCDataError> PSCFileWire::places(const Places& places) {
  ByteWriter out(placesPayloadSize);
  // The payload carries no labels, so the order of the four fields is what tells the places apart.
  for (const std::string* place : {&places.desktop, &places.documents, &places.home, &places.downloads}) {
    if (auto r = appendPath(out, *place); !r) return fail(r.error());
  }
  return withHeader(Type::places, 0, std::move(out));
}

std::expected<PSCFileWire::Message, PSCDataError> PSCFileWire::parse(ByteView data) {
  if (data.size() < headerSize || data.size() > headerSize + maxPayload || data[1] != version) {
    return fail(Error::malformed);
  }
  ByteReader header(data);
  std::uint8_t type = *header.u8();
  // Skips the version byte, already compared above.
  header.u8();
  std::uint16_t job = *header.u16();
  std::uint32_t length = *header.u32();
  // The length must account for every byte after the header, so joined or cut messages are
  // malformed.
  if (length != data.size() - headerSize) return fail(Error::malformed);
  ByteView payload = header.rest();
  // The payload is copied, so the message does not depend on data staying alive.
  return Message{type, job, Bytes(payload.begin(), payload.end())};
}

std::expected<std::vector<PSCFileWire::Entry>, PSCDataError> PSCFileWire::entries(const Message& message) {
  if (message.type != Type::listing && message.type != Type::roots) return fail(Error::malformed);
  PSCDataReader reader(message.payload);
  auto count = reader.integer(0, 4);
  // The count is bounded before it is multiplied or used to reserve memory, and the payload must
  // be exactly that many records long.
  if (!count || *count > maxEntries || message.payload.size() != 4 + *count * entrySize) {
    return fail(Error::malformed);
  }
  std::vector<Entry> result;
  result.reserve(static_cast<std::size_t>(*count));
  for (std::size_t i = 0; i < *count; ++i) {
    // Records follow the 4-byte count. Within one, the name starts at 0, the size at 520 and the
    // directory flag at 536.
    const std::size_t base = 4 + i * entrySize;
    auto name = reader.field(base);
    if (!name) return fail(name.error());
    std::uint8_t flag = message.payload[base + 536];
    if (flag > 1) return fail(Error::malformed);
    const bool directory = flag == 1;
    // Roots are drive names or "/", which filename would refuse for their colon or slash, so they
    // have a rule of their own. In a listing, ".." passes only as a directory. One bad name
    // rejects the whole message.
    if (message.type == Type::roots) {
      if (!isRootName(*name, directory)) return fail(Error::invalidPath);
    } else if (!(*name == ".." && directory)) {
      if (auto r = filename(*name); !r) return fail(r.error());
    }
    result.push_back(Entry{std::move(*name), *reader.integer(base + 520, 8), directory});
  }
  return result;
}

std::expected<std::string, PSCDataError> PSCFileWire::field(ByteView payload, std::size_t offset) {
  return PSCDataReader(payload).field(offset);
}

std::expected<PSCFileWire::Start, PSCDataError> PSCFileWire::readStart(const Message& message) {
  if (message.type != Type::start || message.job == 0 || message.payload.size() != startPayloadSize) {
    return fail(Error::malformed);
  }
  PSCDataReader reader(message.payload);
  auto folder = reader.field(0);
  if (!folder) return fail(folder.error());
  auto name = reader.field(fieldSize);
  if (!name) return fail(name.error());
  // The name becomes a file on the receiving side: it must pass the same rule as when sent.
  if (auto r = filename(*name); !r) return fail(r.error());
  // The exact payload size checked above guarantees that this read and the checksum read succeed.
  std::uint64_t size = *reader.integer(2 * fieldSize, 8);
  if (size > maxFile) return fail(Error::limit);
  auto crc = static_cast<std::uint32_t>(*reader.integer(2 * fieldSize + 16, 4));
  return Start{std::move(*folder), std::move(*name), size, crc};
}

std::expected<PSCFileWire::Chunk, PSCDataError> PSCFileWire::readChunk(const Message& message) {
  const auto& payload = message.payload;
  // At least one data byte must follow the 8-byte offset, matching the empty data that chunk
  // refuses.
  if (message.type != Type::chunk || message.job == 0 || payload.size() <= 8 ||
      payload.size() > 8 + chunkSize) {
    return fail(Error::malformed);
  }
  std::uint64_t offset = *PSCDataReader(payload).integer(0, 8);
  const std::size_t length = payload.size() - 8;
  if (offset > maxFile || length > maxFile - offset) return fail(Error::limit);
  // The data is passed on as a view of message.payload, so the message must outlive its use.
  return Chunk{offset, ByteView(payload).subspan(8)};
}

std::expected<PSCFileWire::Ack, PSCDataError> PSCFileWire::readAck(const Message& message) {
  if (message.type != Type::ack || message.payload.size() != 16) return fail(Error::malformed);
  PSCDataReader reader(message.payload);
  return Ack{*reader.integer(0, 8), *reader.integer(8, 8)};
}

std::expected<PSCFileWire::Completion, PSCDataError> PSCFileWire::readCompletion(const Message& message) {
  if (message.type != Type::complete || message.payload.size() != 16) return fail(Error::malformed);
  PSCDataReader reader(message.payload);
  std::uint64_t size = *reader.integer(0, 8);
  auto crc = static_cast<std::uint32_t>(*reader.integer(8, 4));
  std::uint64_t flag = *reader.integer(12, 4);
  // With flag 1 the checksum counts even when it is 0, which is a possible CRC value.
  if (flag == 1) return Completion{size, crc};
  // Flag 0 means "no checksum"; a checksum beside it is contradictory, not silently ignored.
  if (flag == 0 && crc == 0) return Completion{size, std::nullopt};
  return fail(Error::malformed);
}

std::expected<std::pair<std::string, std::string>, PSCDataError> PSCFileWire::readPaths(const Message& message) {
  // message.type is not consulted, so the caller must have told the two-path messages apart
  // already.
  if (message.payload.size() != 2 * fieldSize) return fail(Error::malformed);
  PSCDataReader reader(message.payload);
  auto first = reader.field(0);
  if (!first) return fail(first.error());
  auto second = reader.field(fieldSize);
  if (!second) return fail(second.error());
  return std::pair{std::move(*first), std::move(*second)};
}

std::expected<Bytes, PSCDataError> PSCFileWire::path(std::string_view path) {
  // One byte stays free for the terminating zero, which leaves 519 for the text.
  if (path.size() >= fieldSize || !PSCUnicode::isValidUTF8(path)) return fail(Error::invalidPath);
  // NUL and every other C0 control are single bytes below 0x20 in UTF-8.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x20; })) {
    return fail(Error::invalidPath);
  }
  // Filling with zeros supplies the terminator and clears the rest of the field.
  Bytes field(fieldSize, 0);
  std::copy(path.begin(), path.end(), field.begin());
  return field;
}

// Applies Windows naming rules whatever the peer runs, so "a:b", "report." and "con.txt" are all
// refused.
std::expected<void, PSCDataError> PSCFileWire::filename(std::string_view name) {
  if (!PSCUnicode::isValidUTF8(name) || PSCUnicode::isBlank(name)) return fail(Error::invalidName);
  if (name == "." || name == "..") return fail(Error::invalidName);
  // Windows drops trailing dots and spaces, so "a." and "a" would end up as the same file.
  if (name.ends_with('.') || name.ends_with(' ')) return fail(Error::invalidName);
  static constexpr std::string_view forbidden = "\\/:*?\"<>|";
  for (char c : name) {
    if (static_cast<std::uint8_t>(c) < 0x20 || forbidden.find(c) != std::string_view::npos) {
      return fail(Error::invalidName);
    }
  }
  if (hasReservedStem(name)) return fail(Error::invalidName);
  // Adds the length limit; a name that is too long therefore reports invalidPath, not invalidName.
  if (auto field = path(name); !field) return fail(field.error());
  return {};
}

std::expected<std::string, PSCDataError> PSCFileWire::join(std::string_view folder, std::string_view name) {
  if (auto r = filename(name); !r) return fail(r.error());
  // A leading double backslash marks a network path, which the trimming below would turn into a
  // relative one.
  if (folder.empty() || folder.starts_with("\\\\")) return fail(Error::invalidPath);
  const bool posix = folder.starts_with('/');
  // Trims separators at both ends, so "/srv/a/" and "b" give "/srv/a/b", and "C:\" and "b" give
  // "C:\b". A folder of separators alone leaves nothing.
  std::size_t begin = folder.find_first_not_of("/\\");
  std::size_t end = folder.find_last_not_of("/\\");
  std::string_view trimmed = begin == std::string_view::npos ? std::string_view{}
                                                             : folder.substr(begin, end - begin + 1);
  std::string result = posix ? "/" : "";
  result += trimmed;
  // For the root the slash is already there; adding another would give "//b".
  if (result != "/") result += posix ? '/' : '\\';
  result += name;
  // Two parts that fit on their own may not fit together: 300 and 300 bytes plus a separator
  // exceed 519.
  if (auto field = path(result); !field) return fail(field.error());
  return result;
}

}  // namespace velmora
