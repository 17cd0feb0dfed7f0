#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"

#include <algorithm>

#include "KeloMacCore/Gateway/GatewayWire.hpp"

namespace velmora {

GatewayLineDecoder::GatewayLineDecoder(std::int64_t limit)
    : limit_(static_cast<std::size_t>(std::max<std::int64_t>(limit, 1))) {}

void GatewayLineDecoder::reset() noexcept {
  pending_.clear();
  failed_ = false;
}

std::unexpected<std::error_code> GatewayLineDecoder::fail(std::error_code error) {
  failed_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  return std::unexpected(error);
}

// A repeated key is never read one way here and another way elsewhere: in the envelope it is
// the gateway's own fault and fails the line; deeper, it may come from the peer a message is
// relayed from, so only that message is dropped.
std::expected<void, std::error_code> GatewayLineDecoder::decodeLine(std::string_view line,
                                                                    std::vector<GatewayEvent>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return {};
  auto reading = JSONValue::read(line);
  if (!reading) return std::unexpected(make_error_code(reading.error()));
  if (reading->repeatedKeyDepth == 1) return std::unexpected(make_error_code(JSONError::duplicateKey));
  auto event = GatewayEvent::fromJSON(std::move(reading->value));
  if (!event) return std::unexpected(make_error_code(event.error()));
  if (!GatewayWire::validEventName(event->event)) {
    return std::unexpected(make_error_code(GatewayWireError::invalidEvent));
  }
  if (reading->repeatedKeyDepth != 0) {
    ++dropped_;
    return {};
  }
  out.push_back(std::move(*event));
  return {};
}

std::expected<std::vector<GatewayEvent>, std::error_code> GatewayLineDecoder::append(ByteView bytes) {
  if (failed_) return std::unexpected(make_error_code(GatewayWireError::decoderFailed));
  std::vector<GatewayEvent> events;
  std::string_view rest = asText(bytes);
  while (!rest.empty()) {
    std::size_t feed = rest.find('\n');
    std::string_view segment = rest.substr(0, feed);
    if (segment.size() > limit_ - pending_.size()) return fail(make_error_code(GatewayWireError::oversizedFrame));
    if (feed == std::string_view::npos) {
      pending_.append(segment);
      break;
    }
    rest.remove_prefix(feed + 1);
    // A line that arrived whole is read in place; only a split line is copied.
    std::expected<void, std::error_code> decoded;
    if (pending_.empty()) {
      decoded = decodeLine(segment, events);
    } else {
      pending_.append(segment);
      decoded = decodeLine(pending_, events);
      pending_.clear();
    }
    if (!decoded) return fail(decoded.error());
  }
  return events;
}

}  // namespace velmora
