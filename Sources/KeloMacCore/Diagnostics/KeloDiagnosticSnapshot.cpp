/*
 * Turns the caller's readings into a bounded support document in two stages. make() checks the
 * clock, drops optional values that break their rules and keeps the last records; Incoming::from()
 * and VideoCounters::make() prepare the nested parts beforehand. encoded() then builds a tree of
 * Nodes from the stored fields and render() writes it as indented JSON. Absent optional values
 * leave their key out of the document instead of appearing as null.
 */
#include "KeloMacCore/Diagnostics/KeloDiagnosticSnapshot.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <variant>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"

namespace velmora {

namespace {

using Snapshot = KeloDiagnosticSnapshot;

// The lowest and highest nine-digit numbers, so a code in this range has no leading zero.
constexpr std::uint32_t firstCode = 100'000'000;
constexpr std::uint32_t lastCode = 999'999'999;
constexpr int largestSide = 16384;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Passes a nine-digit code through and turns anything else into no value: 99'999'999 is dropped,
// 100'000'000 is kept.
std::optional<std::uint32_t> code(std::uint32_t value) {
  if (value < firstCode || value > lastCode) return std::nullopt;
  return value;
}

// A JSON value to be written indented: text as written, or a container. Objects keep their keys
// sorted by the map.
struct Node {
  // Written only when neither container below is set; the factories set one of the three forms at
  // a time.
  std::string text;
  std::optional<std::map<std::string, Node, std::less<>>> members;
  std::optional<std::vector<Node>> items;

  // The value must already be valid JSON text, because render() copies it unchanged.
  static Node raw(std::string value) { return Node{std::move(value), std::nullopt, std::nullopt}; }
  // Adds the quotes but escapes nothing, so it suits only text without quotes, backslashes or
  // control characters, such as the fixed names and the digit-and-dot versions used here.
  static Node quoted(std::string_view value) { return raw("\"" + std::string(value) + "\""); }
  static Node flag(bool value) { return raw(value ? "true" : "false"); }
  template <typename T>
  static Node number(T value) {
    return raw(std::to_string(value));
  }
  static Node object() { return Node{{}, std::map<std::string, Node, std::less<>>{}, std::nullopt}; }
  static Node array() { return Node{{}, std::nullopt, std::vector<Node>{}}; }

  // Valid only on a node made by object(), since members is dereferenced without a check. Setting
  // a key again replaces its value.
  void set(std::string key, Node value) { members->insert_or_assign(std::move(key), std::move(value)); }
  // An empty optional adds no key at all; the flag and quoted variants below do the same.
  template <typename T>
  void setNumber(std::string key, const std::optional<T>& value) {
    if (value) set(std::move(key), number(*value));
  }
  void setFlag(std::string key, const std::optional<bool>& value) {
    if (value) set(std::move(key), flag(*value));
  }
  void setQuoted(std::string key, const std::optional<std::string_view>& value) {
    if (value) set(std::move(key), quoted(*value));
  }
};

// One member or element per line, `indentWidth` spaces per level.
void render(const Node& node, std::size_t depth, std::size_t indentWidth, std::string& out) {
  // Starts a new line indented for the given level: level 2 with a width of 2 gives four spaces.
  const auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * indentWidth, ' ');
  };
  if (node.members) {
    // An empty container stays on one line and skips the line breaks below.
    if (node.members->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *node.members) {
      // The comma goes before every member but the first, so none trails after the last one.
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      out += '"';
      out += key;
      out += "\": ";
      render(value, depth + 1, indentWidth, out);
    }
    // The closing brace returns to the depth of the container itself, one level left of its
    // members.
    newline(depth);
    out += '}';
  } else if (node.items) {
    if (node.items->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : *node.items) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      render(item, depth + 1, indentWidth, out);
    }
    newline(depth);
    out += ']';
  } else {
    out += node.text;
  }
}

std::optional<std::string_view> routeText(const std::optional<SessionRouteMode>& route) {
  if (!route) return std::nullopt;
  return rawValue(*route);
}

Node diagnosticNode(const KeloControlDiagnostic& record) {
  auto node = Node::object();
  // The record supplies its values as JSON text, so they go in raw; quoting them here would turn
  // numbers and flags into strings.
  for (auto& [key, value] : record.jsonMembers()) node.set(std::string(key), Node::raw(std::move(value)));
  return node;
}

Node incomingNode(const Snapshot::Incoming& incoming) {
  auto node = Node::object();
  node.setNumber("displayCount", incoming.displayCount);
  node.setNumber("displayIndex", incoming.displayIndex);
  if (incoming.failure) node.set("failure", Node::quoted(KeloControlDiagnostic::rawValue(*incoming.failure)));
  node.setNumber("height", incoming.height);
  node.setNumber("hostCode", incoming.hostCode);
  node.setFlag("inputCleanupIncomplete", incoming.inputCleanupIncomplete);
  node.setFlag("inputEnabled", incoming.inputEnabled);
  node.set("phase", Node::quoted(Snapshot::Incoming::rawValue(incoming.phase)));
  node.setQuoted("route", routeText(incoming.route));
  node.setNumber("sessionID", incoming.sessionID);
  node.setNumber("viewerCode", incoming.viewerCode);
  node.setNumber("width", incoming.width);
  return node;
}

Node videoNode(const Snapshot::VideoCounters& video) {
  auto node = Node::object();
  node.setNumber("captureHeight", video.captureHeight);
  node.setNumber("captureWidth", video.captureWidth);
  node.set("deliveredDecodedFrames", Node::number(video.deliveredDecodedFrames));
  node.set("drawablePresented", Node::number(video.drawablePresented));
  node.set("gpuCompleted", Node::number(video.gpuCompleted));
  return node;
}

// The code as shown becomes a number only while the gateway is ready and the text is exactly nine
// ASCII digits. "012345678" passes the digit check but is then refused by code(), as 12'345'678
// lies below the range.
std::optional<std::uint32_t> accessCode(bool gatewayReady, const std::optional<std::string>& text) {
  if (!gatewayReady || !text || text->size() != 9 || !std::all_of(text->begin(), text->end(), isDigit)) {
    return std::nullopt;
  }
  // The length and digit checks above keep std::stoul from throwing, and at most 999'999'999 fits
  // in 32 bits.
  return code(static_cast<std::uint32_t>(std::stoul(*text)));
}

}  // namespace

std::optional<std::string> Snapshot::version(const std::optional<std::string>& text) {
  // The length is checked in bytes, dots included; 32 is still accepted.
  if (!text || text->empty() || text->size() > 32) return std::nullopt;
  std::size_t start = 0;
  // Each round checks one group between dots. "1.20.3" gives the groups "1", "20" and "3" and is
  // returned unchanged; "1..2" and "1." both reach a group where end equals start and are refused.
  while (true) {
    const auto dot = text->find('.', start);
    const auto end = dot == std::string::npos ? text->size() : dot;
    if (end == start || !std::all_of(text->begin() + static_cast<std::ptrdiff_t>(start),
                                     text->begin() + static_cast<std::ptrdiff_t>(end), isDigit)) {
      return std::nullopt;
    }
    if (dot == std::string::npos) return text;
    start = dot + 1;
  }
}

Snapshot::VideoCounters Snapshot::VideoCounters::make(std::uint64_t delivered, std::uint64_t gpuCompleted,
                                                      std::uint64_t presented, double width, double height) {
  VideoCounters counters{delivered, gpuCompleted, presented, std::nullopt, std::nullopt};
  // Finite is tested first so that NaN and infinity are out before the comparisons. 1920 passes,
  // 1920.5 and 0 do not, and the upper bound makes the later cast to int exact.
  const auto side = [](double value) {
    return std::isfinite(value) && std::trunc(value) == value && value >= 1 && value <= largestSide;
  };
  // One bad side drops both, so 1920 by 0 leaves the size out while the frame counters are kept.
  if (side(width) && side(height)) {
    counters.captureWidth = static_cast<int>(width);
    counters.captureHeight = static_cast<int>(height);
  }
  return counters;
}

std::string_view Snapshot::rawValue(Platform platform) noexcept {
  switch (platform) {
    case Platform::macOS: return "macOS";
    case Platform::iOS: return "iOS";
    case Platform::Linux: return "Linux";
  }
  // Reached only by a value outside the enumerators; a switch without a default lets the compiler
  // warn when one is added and not handled.
  return "Linux";
}

std::string_view Snapshot::Incoming::rawValue(Phase phase) noexcept {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::awaitingApproval: return "awaitingApproval";
    case Phase::preparing: return "preparing";
    case Phase::listening: return "listening";
    case Phase::punchWaiting: return "punchWaiting";
    case Phase::punching: return "punching";
    case Phase::authenticated: return "authenticated";
    case Phase::captureStarting: return "captureStarting";
    case Phase::sending: return "sending";
    case Phase::ended: return "ended";
  }
  return "idle";
}

// Maps the live state to a phase and then adds the details that phase allows. Idle and ended
// return early, so they carry no session, codes or route even if the state still holds a prompt;
// the other cases break out of the switch to reach the prompt step.
Snapshot::Incoming Snapshot::Incoming::from(const KeloIncomingState& state) {
  using Case = KeloIncomingState::Case;
  Incoming incoming;
  switch (state.kind) {
    case Case::idle:
      return incoming;
    case Case::ended:
      incoming.phase = Phase::ended;
      // The failure's text is mapped to a known reason, so the document holds a value of a fixed
      // set and not free text.
      if (state.failure) incoming.failure = KeloControlDiagnostic::reasonOrOther(velmora::rawValue(*state.failure));
      return incoming;
    case Case::awaitingApproval: incoming.phase = Phase::awaitingApproval; break;
    case Case::preparing: incoming.phase = Phase::preparing; break;
    case Case::listening: incoming.phase = Phase::listening; break;
    case Case::punchWaiting: incoming.phase = Phase::punchWaiting; break;
    case Case::punching: incoming.phase = Phase::punching; break;
    case Case::active: {
      // An active state without an activity yet is reported as authenticated, as is an activity
      // that is neither starting capture nor sending.
      if (!state.activity) {
        incoming.phase = Phase::authenticated;
        break;
      }
      const auto& activity = state.activity->value;
      if (std::holds_alternative<KeloIncomingActivity::CaptureStarting>(activity)) {
        incoming.phase = Phase::captureStarting;
      } else if (const auto* sending = std::get_if<KeloIncomingActivity::Sending>(&activity)) {
        incoming.phase = Phase::sending;
        const auto inSide = [](int value) { return value >= 1 && value <= largestSide; };
        // The four values are accepted together or not at all. The index counts from zero: with 2
        // displays, 0 and 1 are valid and 2 drops the size as well.
        if (inSide(sending->width) && inSide(sending->height) && sending->displays >= 1 && sending->displays <= 255 &&
            sending->display >= 0 && sending->display < sending->displays) {
          incoming.width = sending->width;
          incoming.height = sending->height;
          incoming.displayIndex = sending->display;
          incoming.displayCount = sending->displays;
        }
        // The input flags are taken even when the size and display values were refused.
        incoming.inputEnabled = sending->inputEnabled;
        incoming.inputCleanupIncomplete = sending->cleanupIncomplete;
      } else {
        incoming.phase = Phase::authenticated;
      }
      break;
    }
  }
  if (const auto& prompt = state.promptValue) {
    // A session id of zero is treated as no session and left out; each code is checked on its own,
    // so one may be kept without the other.
    if (prompt->sessionID != 0) incoming.sessionID = prompt->sessionID;
    incoming.viewerCode = code(prompt->viewerCode);
    incoming.hostCode = code(prompt->hostCode);
    incoming.route = prompt->route;
  }
  return incoming;
}

std::expected<Snapshot, Snapshot::SnapshotError> Snapshot::make(Input input) {
  // The only input that refuses the whole snapshot; both ends of the range are accepted.
  if (input.capturedAtMillis < 1 || input.capturedAtMillis > lastMillis) {
    return std::unexpected(SnapshotError::invalidClock);
  }
  Snapshot snapshot;
  snapshot.platform_ = input.platform;
  snapshot.capturedAtMillis_ = input.capturedAtMillis;
  snapshot.appVersion_ = version(input.appVersion);
  snapshot.buildNumber_ = version(input.buildNumber);
  snapshot.gatewayReady_ = input.gatewayReady;
  snapshot.localCode_ = accessCode(input.gatewayReady, input.localCode);
  snapshot.identityLoading_ = input.identityLoading;
  snapshot.identityRequestCancelled_ = input.identityRequestCancelled;
  snapshot.lifecycleSuspended_ = input.lifecycleSuspended;
  snapshot.hasLocalError_ = input.hasLocalError;
  snapshot.viewerVisible_ = input.viewerVisible;
  // The session id, route and video counters describe one viewer session, so they are kept
  // together only when the viewer is visible with a non-zero id. Otherwise all three stay empty,
  // whatever the caller passed.
  if (input.viewerVisible && input.viewerSessionID.value_or(0) != 0) {
    snapshot.viewerSessionID_ = input.viewerSessionID;
    snapshot.requestedRoute_ = input.requestedRoute;
    snapshot.outgoingVideo_ = input.outgoingVideo;
  }
  snapshot.incoming_ = input.incoming;
  auto& records = input.diagnostics;
  // Keeps the last 200 records in their order: of 250, the first 50 go. The size test is needed
  // because end() minus 200 would lie before begin() in a shorter list.
  if (records.size() > eventLimit) records.erase(records.begin(), records.end() - eventLimit);
  snapshot.diagnostics_ = std::move(records);
  return snapshot;
}

// Builds the whole tree first and renders it once. The order of the set calls does not affect the
// output, because the map sorts the keys; only the diagnostics array keeps its own order.
std::expected<std::string, Snapshot::SnapshotError> Snapshot::encoded(std::size_t indentWidth) const {
  auto root = Node::object();
  root.setQuoted("appVersion", appVersion_);
  root.setQuoted("buildNumber", buildNumber_);
  root.set("capturedAtMillis", Node::number(capturedAtMillis_));
  auto records = Node::array();
  for (const auto& record : diagnostics_) records.items->push_back(diagnosticNode(record));
  root.set("diagnostics", std::move(records));
  root.set("gatewayReady", Node::flag(gatewayReady_));
  root.set("hasLocalError", Node::flag(hasLocalError_));
  root.set("identityLoading", Node::flag(identityLoading_));
  root.set("identityRequestCancelled", Node::flag(identityRequestCancelled_));
  root.set("incoming", incomingNode(incoming_));
  root.set("lifecycleSuspended", Node::flag(lifecycleSuspended_));
  root.setNumber("localCode", localCode_);
  if (outgoingVideo_) root.set("outgoingVideo", videoNode(*outgoingVideo_));
  // A constant, not a reading: the document states that it does not prove what a physical display
  // showed or how late.
  root.set("physicalDisplayOrLatencyVerified", Node::flag(false));
  root.set("platform", Node::quoted(rawValue(platform_)));
  root.setQuoted("requestedRoute", routeText(requestedRoute_));
  root.set("schema", Node::quoted(schema));
  root.setNumber("viewerSessionID", viewerSessionID_);
  root.set("viewerVisible", Node::flag(viewerVisible_));

  std::string out;
  render(root, 0, indentWidth, out);
  // Measured on the finished text, so indentation counts too and a larger indentWidth can cause
  // tooLarge. Exactly 131072 bytes still pass.
  if (out.size() > byteLimit) return std::unexpected(SnapshotError::tooLarge);
  return out;
}

}  // namespace velmora
