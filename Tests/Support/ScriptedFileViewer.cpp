/*
 * Plays the viewer's half of the file protocol over two functions, one that sends a message and
 * one that waits for the next. Uploads and downloads run in lockstep: a request or chunk goes out
 * and the next message is taken as its answer, so one conversation must finish before another
 * begins on the same link. Failures come back as the host's refusal code, or 0 when there is no
 * such code, for example after a timeout or an unexpected message.
 */
#include "Support/ScriptedFileViewer.hpp"

#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "Support/ScriptedHostViewer.hpp"

namespace velmora::test {

using Type = PSCFileWire::Type;

// Both lambdas keep a reference to the viewer, so it must outlive the returned object and must not
// be moved from meanwhile.
ScriptedFileViewer ScriptedFileViewer::over(ScriptedHostViewer& viewer) {
  return ScriptedFileViewer(
      [&viewer](Bytes message) {
        return viewer.send(PSCMessageType::file, PSCChannel::control, 0, message);
      },
      [&viewer](std::chrono::milliseconds timeout) -> std::optional<Bytes> {
        auto message = viewer.receiveType(PSCMessageType::file, timeout);
        if (!message) return std::nullopt;
        return std::move(message->body);
      });
}

bool ScriptedFileViewer::send(ByteView message) { return send_(Bytes(message.begin(), message.end())); }

// A timeout, a closed link and a message that does not parse all give nullopt.
std::optional<ScriptedFileViewer::Message> ScriptedFileViewer::next(std::chrono::milliseconds timeout) {
  auto bytes = receive_(timeout);
  if (!bytes) return std::nullopt;
  auto parsed = PSCFileWire::parse(*bytes);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<ScriptedFileViewer::Message> ScriptedFileViewer::request(ByteView message) {
  if (!send(message)) return std::nullopt;
  return next();
}

std::optional<std::uint32_t> ScriptedFileViewer::code(const Message& message) {
  // The exact size check comes first, so the four-byte read at offset 0 cannot run past the
  // payload and its result is dereferenced unchecked.
  if ((message.type != Type::refused && message.type != Type::result) || message.payload.size() != 260)
    return std::nullopt;
  return static_cast<std::uint32_t>(*PSCDataReader(message.payload).integer(0, 4));
}

std::optional<std::uint32_t> ScriptedFileViewer::operation(std::uint8_t type, const std::string& first,
                                                           const std::string& second) {
  // Two fixed fields, zero-filled. Text is cut at fieldSize - 1 bytes, so at least one zero ends
  // each field, and an empty second name leaves its field all zeros.
  Bytes payload(2 * PSCFileWire::fieldSize, 0);
  std::copy(first.begin(), first.begin() + std::min(first.size(), PSCFileWire::fieldSize - 1), payload.begin());
  std::copy(second.begin(), second.begin() + std::min(second.size(), PSCFileWire::fieldSize - 1),
            payload.begin() + PSCFileWire::fieldSize);
  auto reply = request(*PSCFileWire::message(type, 0, payload));
  if (!reply) return std::nullopt;
  return code(*reply);
}

namespace {

// A path field written as it is, even where the codec would refuse it: a hostile viewer does.
Bytes rawField(const std::string& text) {
  Bytes field(PSCFileWire::fieldSize, 0);
  std::copy(text.begin(), text.begin() + std::min(text.size(), PSCFileWire::fieldSize - 1), field.begin());
  return field;
}

}  // namespace

std::expected<void, std::uint32_t> ScriptedFileViewer::upload(const Upload& upload) {
  const auto& data = upload.data;
  ByteWriter start;
  // The start payload is folder, name, size (8 bytes), a zero (8), checksum (4) and a zero (4);
  // download() reads the same layout back.
  start.bytes(rawField(upload.folder)).bytes(rawField(upload.name)).u64(data.size()).u64(0);
  start.u32(PSCCRC32::of(data)).u32(0);
  auto answer = request(*PSCFileWire::message(Type::start, upload.job, start.buffer()));
  if (!answer) return std::unexpected(0u);
  if (answer->type != Type::accepted || answer->job != upload.job) return std::unexpected(code(*answer).value_or(0));

  // Sends one chunk and waits for its answer; anything but an ack ends the upload with the
  // refusal's code.
  auto sendChunk = [&](std::uint64_t offset, std::size_t length) -> std::expected<void, std::uint32_t> {
    auto message = PSCFileWire::chunk(upload.job, offset, ByteView(data).subspan(offset, length));
    if (!message) return std::unexpected(0u);
    auto reply = request(*message);
    if (!reply) return std::unexpected(0u);
    if (reply->type != Type::ack) return std::unexpected(code(*reply).value_or(0));
    return {};
  };
  std::uint64_t offset = 0;
  bool first = true;
  // Empty data skips the loop, leaving just the start and the completion.
  while (offset < data.size()) {
    // Every earlier chunk was acknowledged, so offset is the acknowledged count. A stopAfter of 1
    // lets the first chunk through and stops before the second; data that fits in one chunk is
    // still completed, as the check runs only before a chunk.
    if (upload.stopAfter && offset >= *upload.stopAfter) return std::unexpected(0u);
    std::size_t length = std::min<std::size_t>(PSCFileWire::chunkSize, data.size() - offset);
    std::uint64_t at = offset;
    // offset later advances by the shortened length, so the second chunk starts at 16384 at the
    // latest and no bytes are missed.
    if (first && upload.fault == Upload::Fault::shortFirstChunk) length = std::min<std::size_t>(length, 16384);
    // The first message carries the second chunk's offset and bytes, leaving a hole at the start
    // of the file. The data must reach past the first chunk for this fault.
    if (first && upload.fault == Upload::Fault::skipChunk) at = offset + PSCFileWire::chunkSize;
    if (auto sent = sendChunk(at, std::min<std::size_t>(length, data.size() - at)); !sent) return sent;
    if (first && upload.fault == Upload::Fault::repeatChunk) {
      if (auto again = sendChunk(at, length); !again) return again;
    }
    first = false;
    offset += length;
  }
  // Only the completion's checksum can be overridden; the start message above carries the true
  // one.
  const std::uint32_t crc = upload.completionCRC.value_or(PSCCRC32::of(data));
  if (!send(PSCFileWire::complete(upload.job, data.size(), crc))) return std::unexpected(0u);
  // A successful completion is not answered: the next answer shows whether it was refused.
  if (!send(*PSCFileWire::message(Type::placesRequest, 0, {}))) return std::unexpected(0u);
  std::optional<std::uint32_t> refused;
  for (;;) {
    auto after = next();
    if (!after) return std::unexpected(0u);
    // The refusal is noted, not returned at once, so that the places answer is read too and cannot
    // be mistaken for the reply to a later request.
    if (after->type == Type::refused && after->job == upload.job) refused = code(*after).value_or(0);
    if (after->type == Type::places) break;
  }
  if (refused) return std::unexpected(*refused);
  return {};
}

std::expected<Bytes, std::uint32_t> ScriptedFileViewer::download(const Download& download) {
  Bytes pull = *PSCFileWire::message(Type::pull, 0, [&] {
    ByteWriter out;
    out.bytes(rawField(download.path)).bytes(rawField("."));
    return out.take();
  }());
  auto offer = request(pull);
  if (!offer) return std::unexpected(0u);
  if (offer->type != Type::start) return std::unexpected(code(*offer).value_or(0));
  const std::uint16_t job = offer->job;
  PSCDataReader reader(offer->payload);
  const std::uint64_t size = *reader.integer(2 * PSCFileWire::fieldSize, 8);
  // Skips the 8-byte field between the size and the checksum, hence the offset of 16 past the two
  // path fields.
  const auto crc = static_cast<std::uint32_t>(*reader.integer(2 * PSCFileWire::fieldSize + 16, 4));
  if (!send(*PSCFileWire::message(Type::accepted, job, {}))) return std::unexpected(0u);
  Bytes data;
  for (;;) {
    auto message = next();
    if (!message || message->job != job) return std::unexpected(0u);
    if (message->type == Type::refused) return std::unexpected(code(*message).value_or(0));
    if (message->type == Type::complete) {
      auto completion = PSCFileWire::readCompletion(*message);
      // The completion must agree with the offer, and the received bytes must match both in length
      // and checksum.
      if (!completion || completion->size != size || data.size() != size || completion->crc != crc ||
          PSCCRC32::of(data) != crc)
        return std::unexpected(0u);
      return data;
    }
    auto chunk = PSCFileWire::readChunk(*message);
    // Chunks must arrive in order without gaps or repeats: each one starts where the collected
    // data ends.
    if (!chunk || chunk->offset != data.size()) return std::unexpected(0u);
    data.insert(data.end(), chunk->data.begin(), chunk->data.end());
    // The chunk is kept but not acknowledged, and the loop waits for the next message. With a
    // limit of 0, no chunk that carries data is acknowledged.
    if (download.stopAckingAfter && data.size() > *download.stopAckingAfter) continue;
    // Names the chunk's offset and the total received so far.
    if (!send(PSCFileWire::ack(job, chunk->offset, data.size()))) return std::unexpected(0u);
  }
}

}  // namespace velmora::test
