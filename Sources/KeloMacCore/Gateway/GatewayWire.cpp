/*
 * Turns a gateway event into one JSON line, and can price that line beforehand without building
 * it. encode checks the event name, lets the JSON writer produce both values and joins them around
 * fixed keys. queuedByteBound applies the same name check, then walks the data recursively with an
 * Estimate that charges worst-case sizes against a ceiling. The first failure ends either path and
 * comes back as the unexpected value.
 */
#include "KeloMacCore/Gateway/GatewayWire.hpp"

#include <cmath>

namespace velmora {

namespace {

class GatewayWireErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gateway_wire"; }
  std::string message(int value) const override {
    switch (static_cast<GatewayWireError>(value)) {
      case GatewayWireError::invalidEvent: return "invalid gateway event";
      case GatewayWireError::oversizedFrame: return "gateway frame too large";
      case GatewayWireError::decoderFailed: return "gateway decoder already failed";
    }
    return "unknown gateway wire error";
  }
};

// Bytes of one well-formed UTF-8 sequence starting at text[i], or 0 when ill-formed
// (overlong forms, surrogates and scalars above U+10FFFF included). Writes the scalar.
std::size_t decodeScalar(std::string_view text, std::size_t i, char32_t& scalar) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    scalar = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte's low bits start the scalar and each later byte adds six. C3 A9 gives 3, then
    // (3 << 6) | 0x29 = 0xE9, which passes because it is at least 0x80.
    length = 2, min = 0x80, scalar = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, scalar = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, scalar = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) in lead position, or a lead of 0xF8 and above, ends here.
    return 0;
  }
  // Must come before the loop, which would otherwise read past a sequence cut off at the end.
  // Callers keep i below the size, so the subtraction cannot wrap.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    scalar = (scalar << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (scalar < min || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
  return length;
}

// Empty text passes, so validEventName has to test for it separately.
bool wellFormedUTF8(std::string_view text) noexcept {
  char32_t scalar;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = decodeScalar(text, i, scalar);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The walk of queuedByteBound: a running total checked before every addition, a running
// count of values, and the nesting depth of the value at hand.
class Estimate {
 public:
  // The start must not exceed boundLimit, because the later unsigned subtractions of the total
  // from it would wrap.
  explicit Estimate(std::size_t start) : total_(start) {}

  std::size_t total() const { return total_; }

  std::expected<void, GatewayWireError> addString(std::string_view text) {
    if (auto added = add(2); !added) return added;
    // Every scalar costs at least its UTF-8 length, so an over-long string fails unread.
    if (text.size() > GatewayWire::boundLimit - total_) return std::unexpected(GatewayWireError::oversizedFrame);
    // Cannot overflow: the text is at most boundLimit bytes here and each byte costs at most 6.
    std::size_t cost = 0;
    char32_t scalar;
    for (std::size_t i = 0; i < text.size();) {
      unsigned char lead = static_cast<unsigned char>(text[i]);
      if (lead < 0x80) {
        cost += lead < 0x20 ? 6 : (lead == '"' || lead == '\\') ? 2 : 1;
        ++i;
        continue;
      }
      std::size_t length = decodeScalar(text, i, scalar);
      if (length == 0) return std::unexpected(GatewayWireError::invalidEvent);
      // These two separators take three bytes in UTF-8 but six when written as an escape, so the
      // larger size is charged.
      cost += (scalar == 0x2028 || scalar == 0x2029) ? 6 : length;
      i += length;
    }
    return add(cost);
  }

  std::expected<void, GatewayWireError> addValue(const JSONValue& value, std::size_t depth) {
    // The top value has depth 0, so depth 32 still passes and 33 fails; this also bounds the
    // recursion. Object keys are not counted as values.
    if (++count_ > GatewayWire::maxValues || depth > GatewayWire::maxDepth) {
      return std::unexpected(GatewayWireError::oversizedFrame);
    }
    switch (value.kind()) {
      // The length of false, charged for true as well.
      case JSONValue::Kind::boolean: return add(5);
      // Room for the 20 characters of -9223372036854775808.
      case JSONValue::Kind::integer: return add(20);
      case JSONValue::Kind::number:
        if (!std::isfinite(*value.asNumber())) return std::unexpected(GatewayWireError::invalidEvent);
        return add(32);
      case JSONValue::Kind::string: return addString(*value.asString());
      case JSONValue::Kind::null: return add(4);
      case JSONValue::Kind::array: {
        const auto& array = *value.asArray();
        if (array.size() > GatewayWire::maxMembers) return std::unexpected(GatewayWireError::oversizedFrame);
        if (auto added = add(2); !added) return added;
        for (const auto& element : array) {
          // One comma per element, one more than a non-empty array needs. An array of two integers
          // costs 2 + 2 * (1 + 20) = 44.
          if (auto added = add(1); !added) return added;
          if (auto added = addValue(element, depth + 1); !added) return added;
        }
        return {};
      }
      case JSONValue::Kind::object: {
        const auto& object = *value.asObject();
        if (object.size() > GatewayWire::maxMembers) return std::unexpected(GatewayWireError::oversizedFrame);
        if (auto added = add(2); !added) return added;
        for (const auto& [key, member] : object) {
          if (auto added = addString(key); !added) return added;
          // The colon and a comma.
          if (auto added = add(2); !added) return added;
          if (auto added = addValue(member, depth + 1); !added) return added;
        }
        return {};
      }
    }
    return {};
  }

 private:
  std::expected<void, GatewayWireError> add(std::size_t bytes) {
    // Compares with the room left instead of adding first, so a huge size cannot wrap the total.
    // Landing exactly on boundLimit is accepted.
    if (bytes > GatewayWire::boundLimit - total_) return std::unexpected(GatewayWireError::oversizedFrame);
    total_ += bytes;
    return {};
  }

  std::size_t total_;
  std::size_t count_ = 0;
};

}  // namespace

const std::error_category& gatewayWireErrorCategory() noexcept {
  static const GatewayWireErrorCategory category;
  return category;
}

std::error_code make_error_code(GatewayWireError error) noexcept {
  return {static_cast<int>(error), gatewayWireErrorCategory()};
}

namespace GatewayWire {

// The limit counts bytes, not characters: 64 two-byte letters fit, 65 do not.
bool validEventName(std::string_view name) noexcept {
  return !name.empty() && name.size() <= maxEventNameBytes && wellFormedUTF8(name);
}

std::expected<Bytes, std::error_code> encode(const GatewayEvent& event, std::size_t limit) {
  if (!validEventName(event.event)) return std::unexpected(make_error_code(GatewayWireError::invalidEvent));
  auto data = event.data.serialize();
  if (!data) return std::unexpected(make_error_code(data.error()));
  // Goes through the JSON writer so that quotes and control characters in the name are escaped.
  auto name = JSONValue(event.event).serialize();
  if (!name) return std::unexpected(make_error_code(name.error()));

  // Keys in sorted order, as the writer sorts every object: "data" first, then "event".
  constexpr std::string_view open = "{\"data\":";
  constexpr std::string_view middle = ",\"event\":";
  // The final 1 is the closing brace. The line feed is left out because the limit excludes it, so
  // a text of exactly `limit` bytes yields a line of limit + 1.
  std::size_t textSize = open.size() + data->size() + middle.size() + name->size() + 1;
  if (textSize > limit) return std::unexpected(make_error_code(GatewayWireError::oversizedFrame));

  ByteWriter line(textSize + 1);
  line.text(open).text(*data).text(middle).text(*name).u8('}').u8('\n');
  return line.take();
}

std::expected<std::size_t, GatewayWireError> queuedByteBound(const GatewayEvent& event) {
  if (!validEventName(event.event)) return std::unexpected(GatewayWireError::invalidEvent);
  // {"data":,"event":} with the line feed, rounded up.
  Estimate estimate(24);
  // The fixed parts take 8 + 9 + 1 + 1 = 19 bytes, so 24 leaves 5 spare. For the name "a" with
  // null data the bound is 24 + 3 + 4 = 31, while the line takes 26.
  if (auto added = estimate.addString(event.event); !added) return std::unexpected(added.error());
  if (auto added = estimate.addValue(event.data, 0); !added) return std::unexpected(added.error());
  return estimate.total();
}

}  // namespace GatewayWire

}  // namespace velmora
