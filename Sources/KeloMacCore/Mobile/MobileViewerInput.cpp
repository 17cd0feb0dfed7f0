/*
 * Turns touch gestures into encoded pointer, button and wheel messages, and cuts committed
 * keyboard text into messages of limited size. A gesture runs from begin through move or longPress
 * to end; start_ and last_ are set together and mark it as open, while dragging_ and rightClicked_
 * record what it has become and so what end may send. Pointer and button events go through state_
 * before they are encoded, so it knows what is held and can release it later. The pointer position
 * and the wheel remainder outlive a gesture until releaseAll clears them.
 */
#include "KeloMacCore/Mobile/MobileViewerInput.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Wire/PSCCommittedText.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {
namespace {

void append(MobileViewerInput::Messages& to, MobileViewerInput::Messages from) {
  for (auto& message : from) to.push_back(std::move(message));
}

// The state's events as message bodies; a change the state refused is one the wire cannot carry.
MobileViewerInput::Result encoded(ViewerInputState::Result result) {
  if (!result) return std::unexpected(PSCViewerWireError::invalidInput);
  return encodeViewerInput(*result);
}

}  // namespace

bool MobileViewerInput::usable(Point point) { return std::isfinite(point.x) && std::isfinite(point.y); }

bool MobileViewerInput::usable(Size capture) {
  auto side = [](double value) { return std::isfinite(value) && value >= 1 && value <= maximumCaptureSide; };
  return side(capture.width) && side(capture.height);
}

void MobileViewerInput::endGesture() {
  start_.reset();
  last_.reset();
  dragging_ = false;
  rightClicked_ = false;
}

// A release that cannot be encoded is dropped: these run when input is being let go anyway.
MobileViewerInput::Messages MobileViewerInput::releaseButtons() {
  Messages messages;
  // Taken by value, because the button calls in the loop may change the state's own record of held
  // buttons.
  const auto held = state_.heldButtons();
  for (auto button : held)
    if (auto release = encoded(state_.button(button, false, std::nullopt))) append(messages, std::move(*release));
  return messages;
}

ViewerInputState::Pixel MobileViewerInput::pixel() const {
  if (!pointer_) return {};
  // The fraction is dropped only for sending: 100.9 goes out as 100, while pointer_ keeps it, so
  // slow relative movement still adds up.
  return {static_cast<int>(std::trunc(pointer_->x)), static_cast<int>(std::trunc(pointer_->y))};
}

MobileViewerInput::Result MobileViewerInput::appendMove(Messages messages) {
  auto moved = encoded(state_.move(pixel()));
  if (!moved) return std::unexpected(moved.error());
  append(messages, std::move(*moved));
  return messages;
}

// The caller gets press and release together, in that order, or only an error.
MobileViewerInput::Result MobileViewerInput::click(std::uint8_t button) {
  auto press = encoded(state_.button(button, true, pixel()));
  if (!press) return std::unexpected(press.error());
  auto release = encoded(state_.button(button, false, pixel()));
  if (!release) return std::unexpected(release.error());
  append(*press, std::move(*release));
  return press;
}

MobileViewerInput::Result MobileViewerInput::begin(Point touch, const ViewerInputGeometry& geometry, Size capture,
                                                   MobilePointerMode mode, double time) {
  // Checked before endGesture, so an unusable touch leaves a running gesture and the held buttons
  // as they were.
  if (!usable(touch) || !std::isfinite(time) || !usable(capture)) return Messages{};
  endGesture();
  Messages messages = releaseButtons();
  if (mode == MobilePointerMode::direct) {
    const auto hit = geometry.capturePoint(touch);
    // The releases made above are still returned, since they have already been passed through
    // state_.
    if (!hit) return messages;
    pointer_ = Point{static_cast<double>(hit->x), static_cast<double>(hit->y)};
  } else if (!pointer_) {
    // Without a known position the pointer starts in the middle: a 1920 by 1080 capture gives
    // 959.5, 539.5, sent as pixel 959, 539. Later gestures go on from where it was.
    pointer_ = Point{(capture.width - 1) * 0.5, (capture.height - 1) * 0.5};
  }
  start_ = touch;
  last_ = touch;
  startedAt_ = time;
  return appendMove(std::move(messages));
}

MobileViewerInput::Result MobileViewerInput::move(Point touch, const ViewerInputGeometry& geometry, Size capture,
                                                  MobilePointerMode mode) {
  if (!inGesture() || !usable(touch) || !usable(capture) || rightClicked_) return Messages{};
  Messages messages;
  if (!dragging_) {
    // Measured from the touch-down point rather than last_, so slow creeping also becomes a drag:
    // an offset of (6, 6) is about 8.49 points and exceeds 8.
    if (std::hypot(touch.x - start_->x, touch.y - start_->y) > slop) {
      dragging_ = true;
      if (mode == MobilePointerMode::direct) {
        // pointer_ has not been updated for this touch yet, so the button goes down where the
        // finger landed and the move below drags from there.
        auto press = encoded(state_.button(leftButton, true, pixel()));
        if (!press) return std::unexpected(press.error());
        append(messages, std::move(*press));
      }
    } else if (mode == MobilePointerMode::direct) {
      // A trembling tap keeps its pixel in direct mode; in the other mode even movement within the
      // slop shifts the pointer.
      return Messages{};
    }
  }
  const auto& content = geometry.contentRect();
  if (mode == MobilePointerMode::direct) {
    // Held inside the picture so that a drag past its edge keeps the pointer on the nearest pixel.
    const Point clamped{std::min(std::max(touch.x, content.x), content.x + content.width - edgeInset),
                        std::min(std::max(touch.y, content.y), content.y + content.height - edgeInset)};
    if (const auto hit = geometry.capturePoint(clamped))
      pointer_ = Point{static_cast<double>(hit->x), static_cast<double>(hit->y)};
  } else {
    const Point old = pointer_.value_or(Point{});
    // Finger travel since the last call is scaled from view points to capture pixels: a 1920-wide
    // capture shown 480 points wide moves 4 pixels for each point.
    const double x = old.x + (touch.x - last_->x) * (capture.width / content.width);
    const double y = old.y + (touch.y - last_->y) * (capture.height / content.height);
    pointer_ = Point{std::max(0.0, std::min(x, capture.width - 1)), std::max(0.0, std::min(y, capture.height - 1))};
  }
  // This follows the finger even when the pointer is stopped at an edge, so turning back moves the
  // pointer at once.
  last_ = touch;
  return appendMove(std::move(messages));
}

MobileViewerInput::Result MobileViewerInput::longPress(double time) {
  if (!inGesture() || dragging_ || !std::isfinite(time) || rightClicked_ || time - startedAt_ < longPressTime)
    return Messages{};
  // Set before the click, so a click that fails to encode is not tried again and end adds no left
  // click.
  rightClicked_ = true;
  return click(rightButton);
}

MobileViewerInput::Result MobileViewerInput::end(double time) {
  if (!inGesture()) return Messages{};
  Result result = Messages{};
  if (dragging_) {
    result = encoded(state_.button(leftButton, false, pixel()));
  } else if (std::isfinite(time) && !rightClicked_) {
    const double held = time - startedAt_;
    // A lift after 0.3 seconds is a tap, one after 0.6 is not. A time before the touch-down gives
    // a negative value and no click.
    if (held >= 0 && held <= tapLimit) result = click(leftButton);
  }
  endGesture();
  return result;
}

MobileViewerInput::Messages MobileViewerInput::wheel(Point delta) {
  if (!usable(delta) || std::abs(delta.x) > wheelDeltaLimit || std::abs(delta.y) > wheelDeltaLimit) return {};
  // A delta of 0.5 gives 1.5: one step is sent and 0.5 kept, so the next 0.5 makes 2 and sends two
  // steps.
  const double x = wheelRemainder_.x + delta.x * wheelFactor;
  const double y = wheelRemainder_.y + delta.y * wheelFactor;
  // The clamp is the signed 16-bit range, which keeps the casts below in bounds: a delta of 20000
  // gives 60000, sends 32767 and leaves 27233.
  auto step = [](double amount) { return std::clamp(std::trunc(amount), -32768.0, 32767.0); };
  const double stepX = step(x);
  const double stepY = step(y);
  // Stored before the early return, or movements smaller than one step would be lost.
  wheelRemainder_ = Point{x - stepX, y - stepY};
  if (stepX == 0 && stepY == 0) return {};
  Messages messages;
  messages.push_back(PSCViewerWire::wheel(static_cast<std::int16_t>(stepX), static_cast<std::int16_t>(stepY)));
  return messages;
}

MobileViewerInput::Messages MobileViewerInput::cancelGesture() {
  endGesture();
  return releaseButtons();
}

MobileViewerInput::Messages MobileViewerInput::releaseAll() {
  endGesture();
  Messages messages = releaseButtons();
  if (auto released = encodeViewerInput(state_.releaseAll())) append(messages, std::move(*released));
  pointer_.reset();
  wheelRemainder_ = Point{};
  return messages;
}

MobileViewerInput::Result MobileViewerInput::key(std::uint16_t hid, bool down) {
  return encoded(state_.key(hid, down, false));
}

std::expected<std::vector<Bytes>, PSCViewerWireError> MobileTextCommit::packets(std::string_view utf8, bool marked,
                                                                                bool supported) {
  const auto invalid = std::unexpected(PSCViewerWireError::invalidText);
  // This comes before the other checks, so marked or empty text is no error even when supported is
  // false.
  if (marked || utf8.empty()) return std::vector<Bytes>{};
  const auto units = PSCCommittedText::utf16Length(utf8);
  if (!supported || !units || *units > commitUnits || utf8.find('\0') != std::string_view::npos) return invalid;

  // A UTF-16 unit takes at most three UTF-8 bytes, so 16384 units are at most 49152 bytes and the
  // size fits the 32-bit cast.
  const icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  // These are grapheme boundaries, so an emoji with its skin tone counts as one character. The
  // root locale keeps the cuts independent of the user's language.
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) return invalid;
  characters->setText(text);

  // Characters are never split: a chunk closes before the character that would overflow it.
  struct Chunk {
    std::int32_t start;
    std::int32_t length;
  };
  std::vector<Chunk> chunks;
  Chunk current{0, 0};
  const auto limit = static_cast<std::int32_t>(chunkUnits);
  for (std::int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next()) {
    const std::int32_t length = end - start;
    if (length > limit) return invalid;
    // With 2047 units collected, a two-unit emoji closes the chunk at 2047 and opens the next. The
    // closed chunk is never empty, because a character that passed the check above fits into an
    // empty one.
    if (current.length + length > limit) {
      chunks.push_back(current);
      current = Chunk{start, 0};
    }
    current.length += length;
  }
  if (current.length > 0) chunks.push_back(current);

  std::vector<Bytes> messages;
  for (const auto& chunk : chunks) {
    std::string piece;
    text.tempSubString(chunk.start, chunk.length).toUTF8String(piece);
    auto message = PSCViewerWire::committedText(piece);
    if (!message) return std::unexpected(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::vector<std::string_view> MobileViewerMenu::primaryActions(int displayCount) {
  std::vector<std::string_view> actions{"end", "keyboard"};
  // With fewer than two displays this entry is left out and "pointer" takes third place.
  if (displayCount >= 2) actions.push_back("displays");
  for (std::string_view action : {"pointer", "screen", "audio", "more"}) actions.push_back(action);
  return actions;
}

}  // namespace velmora
