/*
 * Sends key, button, pointer and text input to the X server through XTest and waits for the
 * outcome of each request. Creation first searches the keyboard map for empty key codes. Pressing
 * text maps its code points onto those codes, and releasing it looks the same codes up again, so a
 * press must come before its release, with no restore in between. Restoring writes the saved empty
 * entries back. The table of borrowed codes links these steps and has no lock, which is why one
 * thread at a time may use it.
 */
#include "KeloMacCore/Platform/X11InputPoster.hpp"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "KeloMacCore/Platform/X11Native.hpp"

namespace velmora {

// For example, U+00E9 stays 0xE9, while U+20AC becomes 0x010020AC.
std::uint32_t x11KeysymForCodePoint(char32_t codePoint) {
  switch (codePoint) {
    case U'\n':
    case U'\r': return 0xFF0D;  // Return
    case U'\t': return 0xFF09;  // Tab
    case U'\b': return 0xFF08;  // BackSpace
    default: break;
  }
  // Latin-1 keysyms equal their code points; everything else uses the Unicode keysym range.
  if ((codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF))
    return static_cast<std::uint32_t>(codePoint);
  return 0x01000000u | static_cast<std::uint32_t>(codePoint);
}

struct X11InputPoster::Impl {
  std::shared_ptr<X11Connection> connection;
  // Key codes the map leaves empty, with their original entries for the restore.
  std::vector<std::uint8_t> spare;
  // Length of one key code's row in the server's map. Borrowed and original rows both have this
  // length; it stays 0 if the map could not be read.
  std::uint8_t symsPerCode = 0;
  std::map<std::uint8_t, std::vector<xcb_keysym_t>> original;
  // A key code appears under at most one code point, and only codes from the spare list get in.
  std::map<char32_t, std::uint8_t> borrowed;  // code point -> key code typing it now
  // Keeps growing and is reduced modulo the spare count on use, so borrowing goes round all spare
  // codes before reusing one.
  std::size_t next = 0;
  std::chrono::steady_clock::time_point lastTyped;

  xcb_connection_t* c() const { return connection->native().connection; }

  // Waits for the server's verdict. xcb_request_check also returns null when the connection is
  // broken, so without the failed() test a lost connection would count as success.
  std::expected<void, X11Error> check(xcb_void_cookie_t cookie) const {
    X11Reply<xcb_generic_error_t> error(xcb_request_check(c(), cookie));
    if (connection->failed()) return std::unexpected(X11Error::unavailable);
    if (error) return std::unexpected(X11Error::requestFailed);
    return {};
  }

  std::expected<void, X11Error> fake(std::uint8_t type, std::uint8_t detail, int x = 0, int y = 0) const {
    // For motion, the root window ties the coordinates to this connection's screen.
    const xcb_window_t root = type == XCB_MOTION_NOTIFY ? connection->native().screen->root : xcb_window_t{XCB_NONE};
    return check(xcb_test_fake_input_checked(c(), type, detail, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                                             static_cast<std::int16_t>(y), 0));
  }

  // The row must hold at least symsPerCode symbols, because xcb reads that many from the bare
  // pointer.
  std::expected<void, X11Error> setSyms(std::uint8_t code, const std::vector<xcb_keysym_t>& syms) const {
    return check(xcb_change_keyboard_mapping_checked(c(), 1, code, symsPerCode, syms.data()));
  }

  // The key code typing this code point, borrowing one when needed. Key codes of `keep` (the
  // other code points of the same character) are not taken away.
  std::expected<std::uint8_t, X11Error> borrow(char32_t codePoint, const std::set<std::uint8_t>& keep) {
    if (auto found = borrowed.find(codePoint); found != borrowed.end()) return found->second;
    if (spare.empty()) return std::unexpected(X11Error::requestFailed);
    std::optional<std::uint8_t> code;
    // Bounded by the spare count, so it ends even if every code is in `keep`. With spare codes
    // 200, 201, 202 and next at 4, 4 % 3 = 1 tries 201 first, then 202 if 201 is kept.
    for (std::size_t tries = 0; tries < spare.size() && !code; ++tries) {
      const std::uint8_t candidate = spare[next++ % spare.size()];
      if (!keep.contains(candidate)) code = candidate;
    }
    if (!code) return std::unexpected(X11Error::requestFailed);
    // The code is about to type something else. If its former code point kept its entry, the next
    // press of it would produce the new character.
    std::erase_if(borrowed, [&](const auto& entry) { return entry.second == *code; });
    // Every column gets the same symbol, so an active Shift or another layout does not change what
    // is typed.
    std::vector<xcb_keysym_t> syms(symsPerCode, x11KeysymForCodePoint(codePoint));
    if (auto set = setSyms(*code, syms); !set) return std::unexpected(set.error());
    borrowed[codePoint] = *code;
    return *code;
  }

  std::expected<void, X11Error> type(const std::u32string& text, bool down) {
    if (text.empty()) return std::unexpected(X11Error::requestFailed);
    if (!down) {
      // Releases run in the opposite order to the presses. They do not borrow, so a code point
      // that is no longer mapped is an error.
      for (auto it = text.rbegin(); it != text.rend(); ++it) {
        auto found = borrowed.find(*it);
        if (found == borrowed.end()) return std::unexpected(X11Error::requestFailed);
        if (auto sent = fake(XCB_KEY_RELEASE, found->second); !sent) return sent;
      }
      return {};
    }
    // Only presses move this time; restoreKeymapAfter() measures its hold from here.
    lastTyped = std::chrono::steady_clock::now();
    // Codes already mapped for this text are collected before anything is borrowed. Otherwise,
    // finding a code for a base letter could take the one that its accent, later in the same text,
    // already uses.
    std::set<std::uint8_t> keep;
    for (char32_t codePoint : text)
      if (auto found = borrowed.find(codePoint); found != borrowed.end()) keep.insert(found->second);
    std::vector<std::uint8_t> codes;
    // All mapping is finished before the first press, so running out of spare codes leaves no key
    // held down.
    for (char32_t codePoint : text) {
      auto code = borrow(codePoint, keep);
      if (!code) return std::unexpected(code.error());
      keep.insert(*code);
      codes.push_back(*code);
    }
    for (std::uint8_t code : codes)
      if (auto sent = fake(XCB_KEY_PRESS, code); !sent) return sent;
    return {};
  }

  // With nothing borrowed this sends no request and succeeds. One failed key code does not stop
  // the others from being put back; the last error is the one returned.
  std::expected<void, X11Error> restore() {
    std::optional<X11Error> failure;
    std::set<std::uint8_t> codes;
    for (const auto& [codePoint, code] : borrowed) codes.insert(code);
    for (std::uint8_t code : codes)
      if (auto done = setSyms(code, original[code]); !done) failure = done.error();
    borrowed.clear();
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

namespace {

// Key codes with neither XKB groups nor core symbols: free to borrow.
void findSpareKeyCodes(X11InputPoster::Impl& impl) {
  auto* c = impl.c();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const std::uint8_t first = setup->min_keycode;
  // A range of 8 to 255 gives 248 codes.
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  X11Reply<xcb_get_keyboard_mapping_reply_t> core(
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr));
  // Leaves the spare list empty: text that needs a borrowed code then fails with requestFailed,
  // while keys, buttons and motion can still be posted.
  if (!core || core->keysyms_per_keycode == 0) return;
  impl.symsPerCode = core->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(core.get());

  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  // Stays null if any XKB step fails, and then the core map alone decides which codes are empty.
  xkb_keymap* keymap = nullptr;
  if (context && xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                             XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                             nullptr)) {
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    if (device >= 0) keymap = xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  }
  for (int i = 0; i < count; ++i) {
    const auto code = static_cast<std::uint8_t>(first + i);
    // Rows lie one after another: with 7 symbols per code, the row for i = 2 starts at index 14.
    const xcb_keysym_t* entry = syms + static_cast<std::size_t>(i) * impl.symsPerCode;
    const bool coreEmpty = std::all_of(entry, entry + impl.symsPerCode, [](xcb_keysym_t s) { return s == 0; });
    const bool xkbEmpty = !keymap || xkb_keymap_num_layouts_for_key(keymap, code) == 0;
    if (coreEmpty && xkbEmpty) {
      impl.spare.push_back(code);
      // Copied because the symbols live in the reply, which is freed when this function returns.
      impl.original[code] = std::vector<xcb_keysym_t>(entry, entry + impl.symsPerCode);
    }
  }
  if (keymap) xkb_keymap_unref(keymap);
  if (context) xkb_context_unref(context);
}

}  // namespace

// A keyboard map without spare codes is not an error here; spareKeyCodes() shows it.
std::expected<std::unique_ptr<X11InputPoster>, X11Error> X11InputPoster::create(
    std::shared_ptr<X11Connection> connection) {
  if (!connection || connection->failed()) return std::unexpected(X11Error::unavailable);
  if (!connection->hasXTest()) return std::unexpected(X11Error::extensionMissing);
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  findSpareKeyCodes(*impl);
  return std::unique_ptr<X11InputPoster>(new X11InputPoster(std::move(impl)));
}

X11InputPoster::X11InputPoster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server's keyboard map is shared by its clients and outlives this connection, so borrowed
// entries would otherwise remain. A destructor has no way to report a failure, so the result is
// dropped.
X11InputPoster::~X11InputPoster() {
  if (!impl_->connection->failed()) (void)impl_->restore();
}

bool X11InputPoster::trusted() const { return !impl_->connection->failed() && impl_->connection->hasXTest(); }

std::expected<void, X11Error> X11InputPoster::post(const X11InputAction& action) {
  switch (action.kind) {
    case X11InputAction::Kind::key:
      return impl_->fake(action.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, action.code);
    case X11InputAction::Kind::motion:
      // Detail 0 makes the coordinates absolute; 1 would make them relative to the pointer.
      return impl_->fake(XCB_MOTION_NOTIFY, 0, action.x, action.y);
    case X11InputAction::Kind::button:
      return impl_->fake(action.down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, action.code);
    case X11InputAction::Kind::text:
      return impl_->type(action.text, action.down);
  }
  return std::unexpected(X11Error::requestFailed);
}

std::expected<void, X11Error> X11InputPoster::restoreKeymap() { return impl_->restore(); }
std::expected<void, X11Error> X11InputPoster::restoreKeymapAfter(std::chrono::steady_clock::duration hold) {
  // Success does not mean the map was restored: with a hold of 2 s and a press 1.5 s ago this
  // returns without doing anything, so it has to be called again later. keymapBorrowed() tells
  // whether codes are still out.
  if (impl_->borrowed.empty() || std::chrono::steady_clock::now() - impl_->lastTyped < hold) return {};
  return impl_->restore();
}

bool X11InputPoster::keymapBorrowed() const { return !impl_->borrowed.empty(); }
std::size_t X11InputPoster::spareKeyCodes() const { return impl_->spare.size(); }

}  // namespace velmora
