#include "KeloMacCore/Platform/PSCCRC32.hpp"

#include <zlib.h>

namespace velmora {

void PSCCRC32::update(ByteView bytes) {
  // zlib restarts the checksum when handed a null buffer, which an empty span may carry.
  if (bytes.empty()) return;
  // zlib's crc32 works on the finished checksum (it complements on entry and exit), so the
  // register is handed over complemented. crc32_z takes a size_t length: no 4 GiB chunking needed.
  value_ = ~static_cast<std::uint32_t>(crc32_z(~value_, bytes.data(), bytes.size()));
}

}  // namespace velmora
