/*
 * Exercises the saved devices book in memory: which gateways, codes and labels it accepts, how its
 * mutations keep the limits, and how its rows are sorted and searched. Small helpers build
 * addresses and filled books, and tables of cases run over them. The mutation table gives each
 * case a fresh book, applies one change, compares the error, and then looks at what is left.
 * Favourites and recents are two views of the same entries, so many cases check what one change
 * does to both.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KeloMacCore/Devices/SavedDevicesBook.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {

// Test output then shows an error by name. It sits outside the unnamed namespace so that the
// lookup by argument type finds it and another test source can declare and use it.
void PrintTo(SavedDevicesError error, std::ostream* out) { *out << name(error); }

namespace {

using Error = SavedDevicesError;
using testing::errorOf;

const SavedGatewayScope kLan{"10.0.0.2", 17984};

// Makes nine-digit codes that do not start with 0: at(0) is 100000000 and at(20) is 100000020.
// Codes sort in the order of n, which the ordering tests rely on.
SavedDeviceAddress at(int n, const SavedGatewayScope& gateway = kLan) {
  return SavedDeviceAddress{gateway, std::to_string(100000000 + n)};
}

std::vector<std::string> codes(const std::vector<SavedDeviceEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.address.code);
  return out;
}

// Entry i is presented at firstMillis + i, so at(0) is the oldest. With 20 entries the times run
// from 1000 to 1019.
SavedDevicesBook recents(int count, std::int64_t firstMillis = 1000) {
  SavedDevicesBook book;
  for (int i = 0; i < count; ++i) EXPECT_TRUE(book.recordPresented(at(i), firstMillis + i, "D", "H.264"));
  return book;
}

SavedDevicesBook favourites(int count) {
  SavedDevicesBook book;
  for (int i = 0; i < count; ++i) EXPECT_TRUE(book.saveFavorite(at(i), "Device " + std::to_string(i)));
  return book;
}

// Returns null when the address is missing. The pointer leads into the book's own entries, so use
// it before the book changes or goes away.
const SavedDeviceEntry* entry(const SavedDevicesBook& book, const SavedDeviceAddress& address) {
  for (const auto& e : book.entries())
    if (e.address == address) return &e;
  return nullptr;
}

TEST(SavedDevicesBook, ScopesAndCodes) {
  const std::string official = KeloGatewayEndpoint::host();
  std::string otherCase = official;
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : otherCase) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string host;
    std::uint32_t port;
    std::optional<std::uint16_t> stored;
  };
  // The official host takes only 17885, 17984 and 17985, and 17885 is stored as 17984. It must
  // match in letter case too. Localhost and the private address take other ports as well, down to
  // 1 but not 0, while a public address and an unknown name are refused even on 17984.
  const Case cases[] = {
      {official, 17885, 17984}, {official, 17984, 17984}, {official, 17985, 17985}, {official, 17986, std::nullopt},
      {official, 0, std::nullopt}, {otherCase, 17984, std::nullopt}, {"localhost", 9, 9}, {"192.168.1.20", 1, 1},
      {"localhost", 0, std::nullopt}, {"example.invalid", 17984, std::nullopt}, {"8.8.8.8", 17984, std::nullopt},
  };
  for (const auto& c : cases) {
    auto scope = SavedGatewayScope::make(c.host, c.port);
    ASSERT_EQ(scope.has_value(), c.stored.has_value()) << c.host << ":" << c.port;
    if (scope) {
      EXPECT_EQ(scope->port, *c.stored);
    }
  }

  // A code is exactly nine digits and the first is not 0. Spaces are not trimmed away here, unlike
  // in labels.
  for (std::string code : {"012345678", "12345678", "1234567890", "123 56789", " 23456789", "12345678a"})
    EXPECT_EQ(errorOf(SavedDeviceAddress::make(kLan, code)), Error::invalidEntry) << code;
  EXPECT_TRUE(SavedDeviceAddress::make(kLan, "123456789"));
}

TEST(SavedDevicesBook, Labels) {
  struct Case {
    std::string label;
    std::optional<std::string> stored;
  };
  // The limit of 48 counts characters, not bytes: 34 letters and 14 Korean syllables make 48
  // characters in 76 bytes, and one more syllable is refused. Outer spaces are trimmed before that
  // count, but a tab or line break is refused, not trimmed. An "e" with a separate accent is
  // stored as one composed character, so both spellings give the same label.
  const Case cases[] = {
      {std::string(48, 'a'), std::string(48, 'a')},
      {"  " + std::string(48, 'a') + " ", std::string(48, 'a')},
      {std::string(49, 'a'), std::nullopt},
      {std::string(34, 'x') + "가나다라마바사아자차카타파하", std::string(34, 'x') + "가나다라마바사아자차카타파하"},
      {std::string(34, 'x') + "가나다라마바사아자차카타파하거", std::nullopt},
      {"  Office  ", "Office"},
      {"\tOffice", std::nullopt},
      {"Office\n", std::nullopt},
      {"Off\u2028ice", std::nullopt},
      {"Off\u202Eice", std::nullopt},
      {"Caf\u0065\u0301", "Caf\u00E9"},
      {"", ""},
      {"   ", ""},
      {std::string(300, ' '), std::nullopt},  // too long before trimming
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto label = SavedDevicesBook::displayLabel(c.label);
    if (c.stored)
      EXPECT_EQ(label, *c.stored) << c.label;
    else
      EXPECT_EQ(errorOf(label), Error::invalidEntry) << c.label;
  }
}

// The mutations, each on its own starting book.
TEST(SavedDevicesBook, Mutations) {
  // An empty error means that the change must succeed. A null check skips the look at the result,
  // which suits refused changes because they are compared with the starting book anyway.
  struct Case {
    const char* name;
    std::function<SavedDevicesBook()> given;
    std::function<SavedDevicesBook::Result<void>(SavedDevicesBook&)> act;
    std::optional<Error> error;
    std::function<void(const SavedDevicesBook&)> check;
  };
  auto recentCodes = [](const SavedDevicesBook& book) { return codes(book.rows(kLan, false, "")); };
  const Case cases[] = {
      {"a 21st recent drops the oldest non-favourite", [] { return recents(20); },
       [](SavedDevicesBook& b) { return b.recordPresented(at(20), 5000, "DP", "HEVC"); }, std::nullopt,
       [&](const SavedDevicesBook& b) {
         // The 20 recents end at 1019 and the new one comes at 5000, so at(0) with time 1000 is
         // the one to go.
         EXPECT_EQ(b.entries().size(), 20u);
         EXPECT_EQ(entry(b, at(0)), nullptr);
         EXPECT_EQ(recentCodes(b).front(), at(20).code);
       }},
      {"a 21st recent leaves the oldest favourite as a favourite only",
       [] {
         auto b = recents(20);
         EXPECT_TRUE(b.saveFavorite(at(0), "Kept"));
         return b;
       },
       [](SavedDevicesBook& b) { return b.recordPresented(at(20), 5000, "R", "H.264"); }, std::nullopt,
       [](const SavedDevicesBook& b) {
         auto* kept = entry(b, at(0));
         ASSERT_NE(kept, nullptr);
         EXPECT_TRUE(kept->favorite);
         // Time, route and codec must vanish together, because a favourite with a route but no
         // time is refused when a document is decoded.
         EXPECT_FALSE(kept->lastConnectedAtMillis || kept->requestedRoute || kept->codec);
       }},
      {"a recording older than the 20 newest leaves no record", [] { return recents(20); },
       [](SavedDevicesBook& b) { return b.recordPresented(at(50), 1, "D", "H.264"); }, std::nullopt,
       [](const SavedDevicesBook& b) {
         // The call reports success although nothing is kept: time 1 lies before the oldest of the
         // 20 at 1000, so the new entry is itself the one dropped.
         EXPECT_EQ(entry(b, at(50)), nullptr);
         EXPECT_EQ(b, recents(20));
       }},
      {"an older frame keeps the stored time and takes route and codec",
       [] {
         SavedDevicesBook b;
         EXPECT_TRUE(b.saveFavorite(at(1), "Fav"));
         EXPECT_TRUE(b.recordPresented(at(1), 9000, "D", "H.264"));
         return b;
       },
       [](SavedDevicesBook& b) { return b.recordPresented(at(1), 10, "R", "HEVC"); }, std::nullopt,
       [](const SavedDevicesBook& b) {
         auto* e = entry(b, at(1));
         ASSERT_NE(e, nullptr);
         // The time only moves forward, here staying at 9000 instead of 10, while route and codec
         // follow the latest call.
         EXPECT_EQ(e->lastConnectedAtMillis, 9000);
         EXPECT_EQ(e->requestedRoute, "R");
         EXPECT_EQ(e->codec, "HEVC");
         EXPECT_EQ(e->label, "Fav");
       }},
      {"200 favourites refuse a recording", [] { return favourites(200); },
       [](SavedDevicesBook& b) { return b.recordPresented(at(500), 10, "D", "H.264"); }, Error::limit, nullptr},
      {"200 favourites refuse a new favourite", [] { return favourites(200); },
       [](SavedDevicesBook& b) { return b.saveFavorite(at(500), "x"); }, Error::limit, nullptr},
      {"a full book replaces its one non-favourite",
       [] {
         // 199 favourites and one recent fill all 200 places. The newcomer has time 5 against 10
         // and still gets in, since the only entry that may make room is the recent.
         auto b = favourites(199);
         EXPECT_TRUE(b.recordPresented(at(300), 10, "D", "H.264"));
         return b;
       },
       [](SavedDevicesBook& b) { return b.recordPresented(at(500), 5, "D", "H.264"); }, std::nullopt,
       [](const SavedDevicesBook& b) {
         EXPECT_EQ(b.entries().size(), 200u);
         EXPECT_EQ(entry(b, at(300)), nullptr);
         EXPECT_NE(entry(b, at(500)), nullptr);
       }},
      {"clearing a never-connected favourite removes it", [] { return favourites(2); },
       [](SavedDevicesBook& b) { return b.setFavorite(at(0), false); }, std::nullopt,
       [](const SavedDevicesBook& b) { EXPECT_EQ(entry(b, at(0)), nullptr); }},
      {"clearing a connected favourite keeps the recent",
       [] {
         // The recorded time is what keeps this entry alive once the favourite mark is cleared.
         // Without one it would be removed, as in the case before.
         auto b = favourites(1);
         EXPECT_TRUE(b.recordPresented(at(0), 10, "D", "H.264"));
         return b;
       },
       [](SavedDevicesBook& b) { return b.setFavorite(at(0), false); }, std::nullopt,
       [&](const SavedDevicesBook& b) { EXPECT_EQ(recentCodes(b), std::vector<std::string>{at(0).code}); }},
      {"renaming a missing entry", [] { return favourites(1); },
       [](SavedDevicesBook& b) { return b.rename(at(7), "x"); }, Error::invalidEntry, nullptr},
      {"a 49-character label", [] { return favourites(1); },
       [](SavedDevicesBook& b) { return b.rename(at(0), std::string(49, 'n')); }, Error::invalidEntry, nullptr},
      {"a favourite with surrounding spaces is stored trimmed", [] { return SavedDevicesBook{}; },
       [](SavedDevicesBook& b) { return b.saveFavorite(at(3), "  Studio  "); }, std::nullopt,
       [](const SavedDevicesBook& b) { EXPECT_EQ(b.entries().at(0).label, "Studio"); }},
      {"time zero", [] { return SavedDevicesBook{}; },
       [](SavedDevicesBook& b) { return b.recordPresented(at(1), 0, "D", "H.264"); }, Error::invalidEntry, nullptr},
      {"time after 9999", [] { return SavedDevicesBook{}; },
       [](SavedDevicesBook& b) { return b.recordPresented(at(1), 253402300800000, "D", "H.264"); },
       Error::invalidEntry, nullptr},
      {"unknown route", [] { return SavedDevicesBook{}; },
       [](SavedDevicesBook& b) { return b.recordPresented(at(1), 1, "P", "H.264"); }, Error::invalidEntry, nullptr},
      {"unknown codec", [] { return SavedDevicesBook{}; },
       [](SavedDevicesBook& b) { return b.recordPresented(at(1), 1, "D", "h264"); }, Error::invalidEntry, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = c.given();
    // A copy taken before the change, so a refusal that altered the book only in part would show
    // up below.
    const auto before = book;
    EXPECT_EQ(errorOf(c.act(book)), c.error);
    if (c.error) {
      EXPECT_EQ(book, before);  // a refused mutation changes nothing
    }
    if (c.check) c.check(book);
  }
}

TEST(SavedDevicesBook, RowsOrderAndSearch) {
  SavedDevicesBook book;
  ASSERT_TRUE(book.saveFavorite(at(1), "Device 10"));
  ASSERT_TRUE(book.saveFavorite(at(2), "Device 9"));
  ASSERT_TRUE(book.saveFavorite(at(3), "device 9"));  // same name: newer first, then by address
  ASSERT_TRUE(book.recordPresented(at(3), 50, "D", "H.264"));
  ASSERT_TRUE(book.saveFavorite(at(4), "Résumé"));
  ASSERT_TRUE(book.saveFavorite(at(5), ""));  // shows its code
  ASSERT_TRUE(book.recordPresented(at(7), 100, "D", "H.264"));
  // Recorded after at(7) with the same time, so an order by insertion would put it second. The
  // expected rows put it first, by address.
  ASSERT_TRUE(book.recordPresented(at(6), 100, "D", "H.264"));
  // This entry belongs to another gateway and must not appear in the rows for kLan.
  ASSERT_TRUE(book.saveFavorite(at(8, SavedGatewayScope{"10.0.0.10", 17984}), "Device 1"));

  // The unnamed at(5) sorts by its code, ahead of the letters. Numbers in names compare by value,
  // so "Device 9" comes before "Device 10". Of the two equal names, at(3) leads because it has a
  // time and at(2) has none.
  EXPECT_EQ(codes(book.rows(kLan, true, "")),
            (std::vector<std::string>{at(5).code, at(3).code, at(2).code, at(1).code, at(4).code}));
  // Equal times list by address, a favourite with a time shows among the recents too.
  EXPECT_EQ(codes(book.rows(kLan, false, "")), (std::vector<std::string>{at(6).code, at(7).code, at(3).code}));

  struct Case {
    std::string search;
    std::vector<std::string> favourites;
  };
  // Search ignores letter case and accents, trims spaces, and looks in both label and code. The
  // text is cut to 128 characters before trimming: 128 spaces and "zzz" become an empty search
  // that lists everything, while 127 spaces leave one "z", which matches nothing.
  const Case cases[] = {
      {"RESUME", {at(4).code}},
      {"  résumé  ", {at(4).code}},
      {"DEVICE 9", {at(3).code, at(2).code}},
      {"100000005", {at(5).code}},
      {"00000", {at(5).code, at(3).code, at(2).code, at(1).code, at(4).code}},
      {std::string(128, ' ') + "zzz", {at(5).code, at(3).code, at(2).code, at(1).code, at(4).code}},
      {std::string(127, ' ') + "zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(book.rows(kLan, true, c.search)), c.favourites) << "'" << c.search << "'";
}

}  // namespace
}  // namespace velmora
