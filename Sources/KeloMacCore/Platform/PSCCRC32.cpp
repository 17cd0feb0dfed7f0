#include "KeloMacCore/Platform/PSCCRC32.hpp"

#include <libdeflate.h>

namespace velmora {

void PSCCRC32::update(ByteView bytes) {
  if (bytes.empty()) return;
  // libdeflate, like zlib, works on the finished checksum (it complements on entry and exit), so
  // the register is handed over complemented. It folds with carry-less multiplication where the
  // CPU has it: every transferred byte is checked, on both sides.
  value_ = ~libdeflate_crc32(~value_, bytes.data(), bytes.size());
}

}  // namespace velmora
