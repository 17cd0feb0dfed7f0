#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

class SerialThread;

// The SHA-256 and CRC-32 of a file's bytes, given in order. The first mebibyte is hashed where it
// is given; the rest is gathered a mebibyte at a time and hashed on a thread of the digest's own,
// so that the queue that reads, sends or writes a large file does not also hash it (a large share
// of what one thread spends moving it), at one hand-over per mebibyte. Not thread-safe: one owner.
class TransferDigest {
 public:
  static constexpr std::size_t batchBytes = 1 << 20;
  static constexpr std::size_t maxPendingBatches = 8;  // the owner waits beyond this

  TransferDigest();
  ~TransferDigest();
  TransferDigest(const TransferDigest&) = delete;
  TransferDigest& operator=(const TransferDigest&) = delete;

  void update(ByteView data);
  // The same for bytes the caller is done with: past the first mebibyte they are kept, not copied.
  void update(Bytes&& data);
  // Of everything given so far; waits for the thread.
  std::uint32_t crc32();
  // Lowercase hex of everything given; waits for the thread. Ends the digest: nothing may be given
  // after it.
  std::string sha256();

  struct State;

 private:
  bool hashedInPlace(ByteView data);
  void gather(Bytes piece);
  void settle();

  std::shared_ptr<State> state_;
  std::unique_ptr<SerialThread> thread_;
  std::uint64_t given_ = 0;
  std::vector<Bytes> batch_;
  std::size_t batchSize_ = 0;
};

}  // namespace velmora
