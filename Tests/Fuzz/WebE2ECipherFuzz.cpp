// The web media cipher's open. A first byte with the low bit clear opens the rest as messages
// (sizes from the script): without the key nothing ever opens. Otherwise the real host seals
// messages the script names and the viewer opens them in the script's order, with repeats and
// possibly one changed byte: each counter opens once, to exactly what was sealed, within the
// window; a changed or repeated message fails and every later open fails too.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "KeloMacCore/Wire/WebE2ECipher.hpp"

using namespace velmora;

namespace {

const std::string kRoot = "0f1e2d3c4b5a69788796a5b4c3d2e1f05f1e0c2d3b4a69788796a5b4c3d2e1f0";

void received(fuzz::Script& script) {
  auto viewer = WebE2ECipher::create(kRoot, false).value();
  bool failed = false;
  while (!script.empty()) {
    const ByteView message = script.take(script.u16() % 2048);
    auto opened = viewer->open(message);
    FUZZ_CHECK(!opened.has_value());
    // The first failure latches; from then on every open fails the same way.
    if (failed) FUZZ_CHECK(opened.error() == SessionE2EError::invalidSize);
    failed = true;
  }
}

void sealed(fuzz::Script& script) {
  auto host = WebE2ECipher::create(kRoot, true).value();
  auto viewer = WebE2ECipher::create(kRoot, false).value();
  // The viewer's own sealing must not disturb its opening.
  const bool viewerSeals = script.flag();
  std::vector<Bytes> plain, sealed;
  const std::size_t count = 1 + script.u8() % 32;
  for (std::size_t i = 0; i < count; ++i) {
    plain.emplace_back(1 + script.u8() % 64, script.u8());
    sealed.push_back(host->seal(plain.back()).value());
    FUZZ_CHECK(sealed.back().size() == plain.back().size() + WebE2ECipher::minSealed - 1);
  }
  // Messages past the window are sealed but never kept: the script reaches far counters by skipping.
  const std::size_t skip = script.flag() ? WebE2ECipher::window + script.u8() : 0;
  for (std::size_t i = 0; i < skip; ++i) FUZZ_CHECK(host->seal(Bytes{1}).has_value());
  plain.emplace_back(Bytes{0x42});
  sealed.push_back(host->seal(plain.back()).value());
  const std::uint64_t lastCounter = count + skip + 1;

  std::set<std::uint64_t> opened;
  std::uint64_t highest = 0;
  bool failed = false;
  while (!script.empty() && !failed) {
    if (viewerSeals) FUZZ_CHECK(viewer->seal(Bytes{7}).has_value());
    const std::size_t index = script.u8() % sealed.size();
    const std::uint64_t counter = index + 1 == sealed.size() ? lastCounter : index + 1;
    Bytes message = sealed[index];
    const std::uint8_t mask = script.flag() ? script.u8() : 0;
    message[script.u16() % message.size()] ^= mask;
    auto result = viewer->open(message);
    const bool fresh = !opened.contains(counter) && (highest < WebE2ECipher::window || counter > highest - WebE2ECipher::window);
    if (result) {
      FUZZ_CHECK(mask == 0 && fresh);
      FUZZ_CHECK(*result == plain[index]);
      opened.insert(counter);
      highest = std::max(highest, counter);
    } else {
      FUZZ_CHECK(mask != 0 || !fresh);
      failed = true;
    }
  }
  if (failed) FUZZ_CHECK(!viewer->open(sealed.front()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Script script(fuzz::input(data, size));
  if ((script.u8() & 1) == 0) {
    received(script);
  } else {
    sealed(script);
  }
  return 0;
}
