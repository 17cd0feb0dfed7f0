/*
 * Translates one event into a list of X actions without posting anything. make() picks the branch
 * for the event's kind, checks its values and builds the whole list before returning, so a bad
 * event yields an error and no partial list. Pointer kinds go through motionTo() and xButton(),
 * while text is split by characters() into clusters that are typed one at a time. Nothing is kept
 * between calls.
 */
#include "KeloMacCore/Input/MacHostInputEvents.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <memory>

#include "KeloMacCore/Wire/PSCCommittedText.hpp"

namespace velmora {
namespace {

using Actions = std::vector<X11InputAction>;
using Result = std::expected<Actions, PSCHostInputError>;

constexpr std::uint8_t kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// Rounds down rather than toward zero, so on a display left of the origin -0.5 becomes -1 and not
// 0.
X11InputAction motionTo(MacHostInputPoint point) {
  return X11InputAction::motion(static_cast<int>(std::floor(point.x)), static_cast<int>(std::floor(point.y)));
}

// Grapheme clusters of the text, each as its code points. A cluster longer than a character may
// be is unsupported.
std::expected<std::vector<std::u32string>, PSCHostInputError> characters(const std::string& text) {
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return std::unexpected(PSCHostInputError::malformed);
  it->setText(unicode);
  std::vector<std::u32string> result;
  for (std::int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
       start = end, end = it->next()) {
    // Positions count UTF-16 units, so a code point above 0xFFFF takes two of the 20. One long
    // cluster refuses the whole text.
    if (end - start > static_cast<std::int32_t>(MacHostInputEvents::maxCharacterUnits)) return std::unexpected(PSCHostInputError::unsupported);
    std::u32string cluster;
    for (std::int32_t i = start; i < end;) {
      const UChar32 c = unicode.char32At(i);
      cluster.push_back(static_cast<char32_t>(c));
      i += U16_LENGTH(c);
    }
    result.push_back(std::move(cluster));
  }
  return result;
}

}  // namespace

// X counts the middle button as 2 and the right one as 3, and 4 to 7 are the wheel, so back and
// forward become 8 and 9. 0 is no X button and marks an unknown id.
std::uint8_t MacHostInputEvents::xButton(std::uint8_t id) {
  switch (id) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 4: return 8;
    case 5: return 9;
    default: return 0;
  }
}

Result MacHostInputEvents::make(const MacHostInputEvent& event) {
  return std::visit(
      [](const auto& kind) -> Result {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, MacHostInputEvent::Key>) {
          // X key codes run from 8 to 255, which also makes the narrowing to 8 bits lossless.
          if (kind.code < 8 || kind.code > 255) return std::unexpected(PSCHostInputError::malformed);
          return Actions{X11InputAction::key(static_cast<std::uint8_t>(kind.code), kind.down)};
        } else if constexpr (std::is_same_v<T, MacHostInputEvent::Move>) {
          // The drag button is only checked; the button's own press already holds it down during
          // the motion.
          if (kind.dragButton && xButton(*kind.dragButton) == 0) return std::unexpected(PSCHostInputError::malformed);
          return Actions{motionTo(kind.point)};
        } else if constexpr (std::is_same_v<T, MacHostInputEvent::Button>) {
          const std::uint8_t button = xButton(kind.id);
          if (button == 0) return std::unexpected(PSCHostInputError::malformed);
          return Actions{motionTo(kind.point), X11InputAction::button(button, kind.down)};
        } else if constexpr (std::is_same_v<T, MacHostInputEvent::Wheel>) {
          constexpr auto limit = std::numeric_limits<std::int32_t>::max();
          if (kind.x > limit || kind.x < -limit - 1 || kind.y > limit || kind.y < -limit - 1)
            return std::unexpected(PSCHostInputError::malformed);
          Actions actions{motionTo(kind.point)};
          // Each step is a full press and release: y = -3 gives three pairs of button 5, and a
          // count of 0 gives none.
          const auto clicks = [&](std::uint8_t button, std::int64_t count) {
            for (std::int64_t i = 0; i < count; ++i) {
              actions.push_back(X11InputAction::button(button, true));
              actions.push_back(X11InputAction::button(button, false));
            }
          };
          clicks(kind.y > 0 ? kWheelUp : kWheelDown, kind.y > 0 ? kind.y : -kind.y);
          clicks(kind.x > 0 ? kWheelLeft : kWheelRight, kind.x > 0 ? kind.x : -kind.x);
          return actions;
        } else {
          if (!PSCCommittedText::isValid(kind.text)) return std::unexpected(PSCHostInputError::malformed);
          auto split = characters(kind.text);
          if (!split) return std::unexpected(split.error());
          Actions actions;
          for (auto& cluster : *split) {
            actions.push_back(X11InputAction::typing(cluster, true));
            // The press needs the cluster intact, so only its last use, the release, may move it.
            actions.push_back(X11InputAction::typing(std::move(cluster), false));
          }
          return actions;
        }
      },
      event.kind);
}

}  // namespace velmora
