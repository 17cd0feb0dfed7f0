#pragma once

namespace velmora {

class ApplePixelBuffer;

// Whether a renderer of the live picture may read this buffer: 8-bit packed BGRA, NV12 or planar
// 4:2:0, 1 to 32,768 pixels a side, every plane present and each of its rows at least as long as
// its samples. Anything else (4:4:4, 4:2:2, more than 8 bits: the decoder converts those before a
// surface sees them) is refused here rather than read as if it were 4:2:0.
bool drawableVideoLayout(const ApplePixelBuffer& buffer);

}  // namespace velmora
