#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/X11Connection.hpp"

namespace velmora {

// One request to the X server's input, as XTest fakes it.
struct X11InputAction {
  enum class Kind {
    key,     // `code` is an X key code
    motion,  // absolute pointer position `x`, `y` in root coordinates
    button,  // `code` is an X button: 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 left/right, 8/9
    text,    // `text`: the code points of one character; down presses them in order, up releases
  };
  Kind kind = Kind::key;
  std::uint8_t code = 0;
  bool down = false;
  int x = 0;
  int y = 0;
  std::u32string text;

  static X11InputAction key(std::uint8_t code, bool down) { return {Kind::key, code, down, 0, 0, {}}; }
  static X11InputAction motion(int x, int y) { return {Kind::motion, 0, false, x, y, {}}; }
  static X11InputAction button(std::uint8_t code, bool down) { return {Kind::button, code, down, 0, 0, {}}; }
  static X11InputAction typing(std::u32string text, bool down) { return {Kind::text, 0, down, 0, 0, std::move(text)}; }

  bool operator==(const X11InputAction&) const = default;
};

// Posts input through XTest on its own connection. Characters the keyboard map lacks are typed
// by mapping them for a while onto key codes the map leaves empty; those key codes keep the
// character until restoreKeymap() (or destruction) puts the empty entries back, so that clients
// reading the map after the key press still see it. Used from one thread at a time.
class X11InputPoster {
 public:
  static std::expected<std::unique_ptr<X11InputPoster>, X11Error> create(std::shared_ptr<X11Connection> connection);
  ~X11InputPoster();
  X11InputPoster(const X11InputPoster&) = delete;
  X11InputPoster& operator=(const X11InputPoster&) = delete;

  // The connection is alive and XTEST answers: input can be posted.
  bool trusted() const;

  // Posts one action and waits for the server to accept it.
  std::expected<void, X11Error> post(const X11InputAction& action);

  // Puts back the key codes borrowed for text. Idempotent.
  std::expected<void, X11Error> restoreKeymap();
  // The same, once nothing has been typed for `hold`: clients that read the map on the change
  // notice still find the characters they were sent.
  std::expected<void, X11Error> restoreKeymapAfter(std::chrono::steady_clock::duration hold);
  bool keymapBorrowed() const;
  std::size_t spareKeyCodes() const;

  struct Impl;

 private:
  explicit X11InputPoster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The keysym that types one Unicode code point.
std::uint32_t x11KeysymForCodePoint(char32_t codePoint);

}  // namespace velmora
