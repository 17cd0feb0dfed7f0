/*
 * Encodes and decodes the clipboard message, an 8-byte header followed by UTF-8 text or a PNG, and
 * checks the content in both directions. An image passes three gates in order: a chunk walk over
 * structure and CRCs, a check of dimensions and frame count, and a libpng decode that throws the
 * pixels away. The order matters because the cheap checks bound what the decode may cost.
 * PNGDecode carries the state of that decode; libpng is handed its address, so the allocation and
 * input callbacks share one memory budget and one read position.
 */
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora {

namespace {

using Error = PSCDataError;

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

constexpr std::uint8_t pngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Everything libpng may allocate for one decode: its structures, the inflate window, two rows of
// at most 8,192 × 8 bytes and ancillary chunk data. A hostile file cannot push past this.
constexpr std::size_t decodeMemoryLimit = 16u << 20;
// Cap on what libpng may allocate for a single chunk, a quarter of the 16 MiB budget for the whole
// decode.
constexpr std::size_t ancillaryChunkLimit = 4u << 20;
constexpr std::size_t widestRow = std::size_t{PSCClipboardWire::maxImageSide} * 8;  // 16-bit RGBA

// The caller must have checked that four bytes exist at offset. Each byte is widened before the
// shift, since shifting a promoted int left by 24 could reach its sign bit.
std::uint32_t bigEndian32(ByteView data, std::size_t offset) {
  return std::uint32_t{data[offset]} << 24 | std::uint32_t{data[offset + 1]} << 16 |
         std::uint32_t{data[offset + 2]} << 8 | std::uint32_t{data[offset + 3]};
}

bool hasPNGSize(ByteView png) {
  // The size test comes first so that the comparison has eight bytes to read.
  return png.size() >= PSCClipboardWire::minPNG && png.size() <= PSCClipboardWire::maxPNG &&
         std::equal(std::begin(pngSignature), std::end(pngSignature), png.begin());
}

struct ChunkFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool animated = false;  // announces more than one frame
};

// Walks the chunks from the signature to IEND without inflating anything. Each chunk takes 12
// bytes besides its body: length, type and CRC, four each.
std::expected<ChunkFacts, Error> validatePNGChunks(ByteView png) {
  if (!hasPNGSize(png)) return fail(Error::malformed);
  ChunkFacts facts;
  const std::size_t size = png.size();
  std::size_t offset = 8;
  bool first = true;
  bool sawImageData = false;
  // size is at least 33 here, so the subtraction cannot wrap.
  while (offset <= size - 12) {
    const std::uint32_t length = bigEndian32(png, offset);
    // Comparing with what remains avoids an overflowing sum. With size 100 and offset 33, the body
    // may hold at most 100 - 33 - 12 = 55 bytes.
    if (length > PSCClipboardWire::maxPNG || length > size - offset - 12) return fail(Error::malformed);
    ByteView type = png.subspan(offset + 4, 4);
    if (!std::all_of(type.begin(), type.end(), [](std::uint8_t c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        })) {
      return fail(Error::malformed);
    }
    const std::string_view name = asText(type);
    ByteView body = png.subspan(offset + 8, length);
    // IHDR must be the first chunk and may not appear again. Its fixed 13 bytes also guarantee
    // that the width and height reads below stay inside the body.
    if (first != (name == "IHDR") || (first && length != 13)) return fail(Error::malformed);
    // The CRC covers type and body but not the length, hence the start at offset + 4.
    if (PSCCRC32::of(png.subspan(offset + 4, 4 + std::size_t{length})) !=
        bigEndian32(png, offset + 8 + length)) {
      return fail(Error::integrity);
    }
    if (first) {
      facts.width = bigEndian32(body, 0);
      facts.height = bigEndian32(body, 4);
    }
    // An acTL chunk announcing exactly one frame is accepted. One of the wrong length counts as
    // animated, and its frame count is then not read.
    if (name == "acTL") facts.animated = length != 8 || bigEndian32(body, 0) != 1;
    if (name == "IDAT") sawImageData = true;
    if (name == "IEND") {
      // IEND must be empty, follow some image data and end exactly at the last byte, so nothing
      // can trail the image.
      if (length != 0 || !sawImageData || offset + 12 != size) return fail(Error::malformed);
      return facts;
    }
    offset += std::size_t{length} + 12;
    first = false;
  }
  // The bytes ran out before an IEND chunk.
  return fail(Error::malformed);
}

// libpng state of one decode. It lives in the caller's frame so that the longjmp of a libpng
// error never skips a C++ destructor.
struct PNGDecode {
  // The row buffer is allocated here, before setjmp, and reused for each row.
  explicit PNGDecode(ByteView data) : input(data), row(widestRow) {}
  // libpng releases its blocks through budgetedFree, which still updates allocated; that works
  // because members outlive the destructor body.
  ~PNGDecode() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
  // libpng keeps a pointer to this object, so a copy or move would leave it pointing at the wrong
  // state.
  PNGDecode(const PNGDecode&) = delete;
  PNGDecode& operator=(const PNGDecode&) = delete;

  ByteView input;
  std::size_t position = 0;
  std::size_t allocated = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Bytes row;
};

// Each block carries its size in front so that frees can be counted against the budget.
constexpr std::size_t blockHeader = alignof(std::max_align_t);

png_voidp budgetedMalloc(png_structp png, png_alloc_size_t size) {
  auto* state = static_cast<PNGDecode*>(png_get_mem_ptr(png));
  // allocated never exceeds the limit, so this cannot wrap. It also keeps size small enough for
  // the header to be added below without overflow.
  if (size > decodeMemoryLimit - state->allocated) return nullptr;  // libpng reports out of memory
  auto* block = static_cast<unsigned char*>(std::malloc(size + blockHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  state->allocated += size;
  // The header is as long as the strictest alignment, so the pointer libpng receives is aligned as
  // malloc's own would be.
  return block + blockHeader;
}

void budgetedFree(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  // Steps back to the start of the real block, where budgetedMalloc stored the size; free needs
  // that address, not libpng's.
  auto* block = static_cast<unsigned char*>(pointer) - blockHeader;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  static_cast<PNGDecode*>(png_get_mem_ptr(png))->allocated -= size;
  std::free(block);
}

void readInput(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PNGDecode*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when enough input is left.
  if (length > state->input.size() - state->position) png_error(png, "read past end");
  std::memcpy(out, state->input.data() + state->position, length);
  state->position += length;
}

// libpng requires an error handler that does not return; this one jumps to the setjmp in
// decodeAllRows.
[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// Decodes every row of every pass into one reused row buffer: the whole image is checked
// without ever being held in memory. Only trivially destructible locals below the setjmp.
bool decodeAllRows(PNGDecode& state) {
  state.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state, onError, onWarning, &state,
                                       budgetedMalloc, budgetedFree);
  if (state.png == nullptr) return false;
  state.info = png_create_info_struct(state.png);
  if (state.info == nullptr) return false;
  // Errors raised by the calls below come back here and become false. The jump target must be set
  // before the first read, and the caller's PNGDecode then frees the libpng structures.
  if (setjmp(png_jmpbuf(state.png))) return false;

  png_set_read_fn(state.png, &state, readInput);
  png_set_user_limits(state.png, PSCClipboardWire::maxImageSide, PSCClipboardWire::maxImageSide);
  png_set_chunk_malloc_max(state.png, ancillaryChunkLimit);
  png_read_info(state.png, state.info);
  const png_uint_32 width = png_get_image_width(state.png, state.info);
  const png_uint_32 height = png_get_image_height(state.png, state.info);
  // Two sides within the limit can still hold too many pixels: 8,192 × 2,048 is exactly 16,777,216
  // and passes, while 8,192 × 2,049 does not.
  if (width == 0 || height == 0 || std::uint64_t{width} * height > PSCClipboardWire::maxImagePixels) {
    return false;
  }
  // Gives 7 passes for an Adam7 image and 1 otherwise. It must be called before
  // png_read_update_info, which fixes the row layout checked next.
  const int passes = png_set_interlace_handling(state.png);
  png_read_update_info(state.png, state.info);
  if (png_get_rowbytes(state.png, state.info) > state.row.size()) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(state.png, state.row.data(), nullptr);
  }
  // Reads on through the chunks after the image data, so an error there also fails the decode.
  png_read_end(state.png, nullptr);
  return true;
}

// Size first, so that a huge text is refused without being walked.
std::expected<void, Error> checkText(const std::string& text) {
  if (text.size() > PSCClipboardWire::maxText || text.find('\0') != std::string::npos) {
    return fail(Error::limit);
  }
  if (!PSCUnicode::isValidUTF8(text)) return fail(Error::invalidUTF8);
  return {};
}

}  // namespace

std::expected<void, PSCDataError> PSCClipboardWire::validatePNG(ByteView png) {
  auto facts = validatePNGChunks(png);
  if (!facts) return fail(facts.error());
  if (!hasPNGSize(png)) return fail(Error::malformed);
  // Dimensions come from the verified IHDR: an oversized image is refused before decoding.
  if (facts->width < 1 || facts->width > maxImageSide || facts->height < 1 ||
      facts->height > maxImageSide || std::uint64_t{facts->width} * facts->height > maxImagePixels) {
    return fail(Error::malformed);
  }
  // The walk is the source of this fact; the decode below reads a single image and would not
  // report further frames.
  if (facts->animated) return fail(Error::malformed);  // more than one image
  PNGDecode state(png);
  if (!decodeAllRows(state)) return fail(Error::malformed);
  return {};
}

std::expected<Bytes, PSCDataError> PSCClipboardWire::encode(const Content& content) {
  // payload only views the bytes inside content until the writer copies them, so no second copy of
  // a large image is made.
  ByteView payload;
  std::uint8_t kind;
  if (const Bytes* png = content.pngValue()) {
    if (auto r = validatePNG(*png); !r) return fail(r.error());
    kind = kindPNG;
    payload = *png;
  } else {
    const std::string& text = *content.textValue();
    if (auto r = checkText(text); !r) return fail(r.error());
    kind = kindText;
    payload = asBytes(text);
  }
  ByteWriter out(headerSize + payload.size());
  // The kind byte and three zero bytes precede the length, so "hi" becomes 1, 0, 0, 0, 2, 0, 0, 0,
  // then its two letters. The limits checked above keep the size within 32 bits.
  out.u8(kind).u8(0).u8(0).u8(0).u32(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return out.take();
}

std::expected<PSCClipboardWire::Content, PSCDataError> PSCClipboardWire::decode(ByteView message) {
  if (message.size() < headerSize || message[1] != 0 || message[2] != 0 || message[3] != 0) {
    return fail(Error::malformed);
  }
  ByteReader header(message.subspan(4, 4));
  // The announced length must match exactly; both a short message and trailing bytes are
  // malformed.
  if (*header.u32() != message.size() - headerSize) return fail(Error::malformed);
  ByteView payload = message.subspan(headerSize);
  switch (message[0]) {
    case kindPNG:
      if (auto r = validatePNG(payload); !r) return fail(r.error());
      return Content::png(Bytes(payload.begin(), payload.end()));
    case kindText: {
      // The size is tested before the payload is copied into a string.
      if (payload.size() > maxText) return fail(Error::limit);
      std::string text(asText(payload));
      if (!PSCUnicode::isValidUTF8(text) || text.find('\0') != std::string::npos) {
        return fail(Error::invalidUTF8);
      }
      return Content::text(std::move(text));
    }
    default:
      return fail(Error::malformed);
  }
}

std::expected<std::size_t, PSCDataError> PSCClipboardWire::queuedByteBound(const Content& content) {
  if (const Bytes* png = content.pngValue()) {
    // Only the size range is tested here; the structure of the image is left to encode.
    if (png->size() < minPNG || png->size() > maxPNG) return fail(Error::limit);
    return png->size() + headerSize;
  }
  const std::string& text = *content.textValue();
  // The text is already UTF-8: its size is known without walking it.
  if (auto r = checkText(text); !r) return fail(r.error());
  return text.size() + headerSize;
}

}  // namespace velmora
