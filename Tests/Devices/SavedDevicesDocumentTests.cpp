/*
 * Follows the saved devices document from JSON text through storage to the store that changes it.
 * The helpers build documents as raw text, so the decoder can be given shapes that the encoder
 * would not write. Later tests put such text in the settings file and drive a store over it:
 * reload() loads the book, and change() applies a mutation and writes the result. The rule running
 * through the store tests is that a document that cannot be read is left as it is until it has
 * been repaired.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "KeloMacCore/Devices/SavedDevicesBook.hpp"
#include "KeloMacCore/Devices/SavedDevicesPersistence.hpp"
#include "KeloMacCore/Devices/SavedDevicesStore.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {

// Only declared here; the definition is in SavedDevicesBookTests.cpp, so both sources must be
// linked into one test program. With it, errors in failure messages show by name.
void PrintTo(SavedDevicesError error, std::ostream* out);

namespace {

using Error = SavedDevicesError;
using testing::errorOf;

// The port is an int so that a case can ask for 65536, which does not fit 16 bits. The host goes
// in without escaping.
std::string gatewayJSON(const std::string& host, int port) {
  return R"({"host":")" + host + R"(","port":)" + std::to_string(port) + "}";
}

std::string favouriteJSON(const std::string& code, const std::string& label = "",
                          const std::string& gateway = gatewayJSON("10.0.0.2", 17984), const std::string& extra = "") {
  return R"({"address":{"gateway":)" + gateway + R"(,"code":")" + code + R"("},"label":")" + label +
         R"(","favorite":true)" + extra + "}";
}

// Takes a signed 64-bit time so that cases can pass zero, a negative value or one past the end of
// the range.
std::string recentJSON(const std::string& code, long long millis, const std::string& extra = "") {
  return R"({"address":{"gateway":)" + gatewayJSON("10.0.0.2", 17984) + R"(,"code":")" + code +
         R"("},"label":"","favorite":false,"lastConnectedAtMillis":)" + std::to_string(millis) +
         R"(,"requestedRoute":"D","codec":"H.264")" + extra + "}";
}

// The version is text pasted without quotes, so "2" gives a number and "\"1\"" gives a JSON
// string.
std::string documentJSON(const std::vector<std::string>& entries, const std::string& version = "1") {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"version":)" + version + R"(,"entries":[)" + list + "]}";
}

// Codes and times both rise with the index, so no address repeats and only the number of recents
// can make the document invalid.
std::vector<std::string> manyRecents(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(recentJSON(std::to_string(100000000 + i), 1000 + i));
  return out;
}

// Spaces after the closing brace are legal JSON, so only the size changes. The size must not be
// below the document's length, because the subtraction is unsigned and would wrap.
std::string padded(std::string document, std::size_t size) {
  document.append(size - document.size(), ' ');
  return document;
}

TEST(SavedDevicesDocument, Decoding) {
  const std::string official = KeloGatewayEndpoint::host();
  // The official host's port 17885 decodes as 17984, so one code stored under both ports becomes
  // one address. That merge is allowed, but each stored port may appear only once per code: 17885,
  // 17984 and 17885 again is refused as a repeat.
  const std::string legacy = gatewayJSON(official, 17885);
  const std::string main = gatewayJSON(official, 17984);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Error> error;
    std::function<void(const SavedDevicesBook&)> check = nullptr;
  };
  // Three errors are told apart. Broken syntax, a missing label, a version given as text and a
  // port over 16 bits are malformedJSON. A bad host, code or label content is invalidEntry. The
  // rest, such as extra keys, size, too many recents or an incomplete recent, is invalidDocument.
  // Stored labels must already have the form that saving gives them: a leading space or an
  // uncomposed accent is invalidDocument, though the same text typed by a user would be corrected.
  const Case cases[] = {
      {"an empty book", documentJSON({}), std::nullopt},
      {"a favourite without time, route or codec", documentJSON({favouriteJSON("123456789", "Desk")}), std::nullopt},
      {"null optional values count as absent",
       documentJSON({favouriteJSON("123456789", "", gatewayJSON("10.0.0.2", 17984),
                                   R"(,"lastConnectedAtMillis":null,"requestedRoute":null,"codec":null)")}),
       std::nullopt},
      {"262144 bytes", padded(documentJSON({favouriteJSON("123456789")}), 262144), std::nullopt},
      {"262145 bytes", padded(documentJSON({favouriteJSON("123456789")}), 262145), Error::invalidDocument},
      {"an extra top-level key", R"({"version":1,"entries":[],"more":0})", Error::invalidDocument},
      {"an extra entry key", documentJSON({favouriteJSON("123456789", "", gatewayJSON("10.0.0.2", 1), R"(,"x":1)")}),
       Error::invalidDocument},
      {"an address with a third key",
       documentJSON({R"({"address":{"gateway":{"host":"10.0.0.2","port":1},"code":"123456789","x":0},"label":"","favorite":true})"}),
       Error::invalidDocument},
      {"a gateway with a third key",
       documentJSON({R"({"address":{"gateway":{"host":"10.0.0.2","port":1,"x":0},"code":"123456789"},"label":"","favorite":true})"}),
       Error::invalidDocument},
      {"entries not an array", R"({"version":1,"entries":{}})", Error::invalidDocument},
      {"version 2", documentJSON({}, "2"), Error::invalidDocument},
      {"version as text", documentJSON({}, "\"1\""), Error::malformedJSON},
      {"not JSON", "{\"version\":1,", Error::malformedJSON},
      {"a missing label", documentJSON({R"({"address":{"gateway":{"host":"10.0.0.2","port":1},"code":"123456789"},"favorite":true})"}),
       Error::malformedJSON},
      {"a port beyond 16 bits", documentJSON({favouriteJSON("123456789", "", gatewayJSON("10.0.0.2", 65536))}),
       Error::malformedJSON},
      {"a host that is no gateway", documentJSON({favouriteJSON("123456789", "", gatewayJSON("example.invalid", 1))}),
       Error::invalidEntry},
      {"a code of 8 digits", documentJSON({favouriteJSON("12345678")}), Error::invalidEntry},
      {"the same address twice", documentJSON({favouriteJSON("123456789", "A"), favouriteJSON("123456789", "B")}),
       Error::invalidDocument},
      {"20 recents", documentJSON(manyRecents(20)), std::nullopt},
      {"21 recents", documentJSON(manyRecents(21)), Error::invalidDocument},
      {"a label with a leading space", documentJSON({favouriteJSON("123456789", " Desk")}), Error::invalidDocument},
      {"a label not in composed form", documentJSON({favouriteJSON("123456789", "Cafe\\u0301")}), Error::invalidDocument},
      {"a label of 49 characters", documentJSON({favouriteJSON("123456789", std::string(49, 'a'))}), Error::invalidEntry},
      {"a label with a tab", documentJSON({favouriteJSON("123456789", "a\\tb")}), Error::invalidEntry},
      {"a recent without codec",
       documentJSON({R"({"address":{"gateway":{"host":"10.0.0.2","port":1},"code":"123456789"},"label":"","favorite":false,"lastConnectedAtMillis":5,"requestedRoute":"D"})"}),
       Error::invalidDocument},
      {"a recent with codec h264",
       documentJSON({R"({"address":{"gateway":{"host":"10.0.0.2","port":1},"code":"123456789"},"label":"","favorite":false,"lastConnectedAtMillis":5,"requestedRoute":"D","codec":"h264"})"}),
       Error::invalidDocument},
      {"a favourite without time but with a route",
       documentJSON({favouriteJSON("123456789", "", gatewayJSON("10.0.0.2", 1), R"(,"requestedRoute":"D")")}),
       Error::invalidDocument},
      {"a non-favourite without time",
       documentJSON({R"({"address":{"gateway":{"host":"10.0.0.2","port":1},"code":"123456789"},"label":"","favorite":false})"}),
       Error::invalidDocument},
      {"time 0", documentJSON({recentJSON("123456789", 0)}), Error::invalidDocument},
      {"a negative time", documentJSON({recentJSON("123456789", -5)}), Error::invalidDocument},
      {"a time after 9999", documentJSON({recentJSON("123456789", 253402300800000)}), Error::invalidDocument},
      {"the legacy port reads as the main port", documentJSON({favouriteJSON("123456789", "Old", legacy)}), std::nullopt,
       [](const SavedDevicesBook& book) { EXPECT_EQ(book.entries().at(0).address.gateway.port, 17984); }},
      {"one code on the legacy and the main port: the later record wins",
       documentJSON({favouriteJSON("123456789", "Old", legacy), favouriteJSON("987654321", "Other", main),
                     favouriteJSON("123456789", "New", main)}),
       std::nullopt,
       [](const SavedDevicesBook& book) {
         // Three records become two. "Old" is dropped and "New" keeps its own later place, so
         // "Other" moves to the front.
         ASSERT_EQ(book.entries().size(), 2u);
         EXPECT_EQ(book.entries()[0].label, "Other");
         EXPECT_EQ(book.entries()[1].label, "New");
         EXPECT_EQ(book.entries()[1].address.gateway.port, 17984);
       }},
      {"the same order reversed keeps the legacy record",
       documentJSON({favouriteJSON("123456789", "New", main), favouriteJSON("123456789", "Old", legacy)}), std::nullopt,
       [](const SavedDevicesBook& book) {
         // Position in the document decides, not the port: the legacy record comes last here and
         // wins over the one already on the main port.
         ASSERT_EQ(book.entries().size(), 1u);
         EXPECT_EQ(book.entries()[0].label, "Old");
       }},
      {"a third record on a port already seen is still a repeat",
       documentJSON({favouriteJSON("123456789", "A", legacy), favouriteJSON("123456789", "B", main),
                     favouriteJSON("123456789", "C", legacy)}),
       Error::invalidDocument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = SavedDevicesBook::decode(c.bytes);
    EXPECT_EQ(errorOf(book), c.error);
    // The check reads the decoded book, so it runs only when decoding succeeded.
    if (book && c.check) c.check(*book);
  }
}

TEST(SavedDevicesDocument, EncodingReadsBack) {
  SavedDevicesBook book;
  const SavedGatewayScope lan{"192.168.0.7", 4000};
  // The label mixes Korean, a slash and quotes, so the round trip also covers escaping. It holds
  // no colon or comma, which the compactness checks below depend on.
  ASSERT_TRUE(book.saveFavorite({lan, "123456789"}, "책상 / \"Desk\""));
  // The largest time accepted; one millisecond more, 253402300800000, is refused in the table
  // above.
  ASSERT_TRUE(book.recordPresented({lan, "223456789"}, 253402300799999, "DP", "HEVC"));
  auto bytes = book.encoded();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find(": "), std::string::npos);  // compact
  EXPECT_EQ(bytes->find(", "), std::string::npos);
  EXPECT_EQ(SavedDevicesBook::decode(*bytes), book);
}

// Reads in binary mode so that a comparison sees the exact bytes on disk. A file that cannot be
// opened comes back as empty text.
std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SavedDevicesDocument, SettingsDocumentStorage) {
  test::TempDirectory temp;
  UserDefaults defaults(temp / "defaults.json");
  DefaultsSavedDevicesPersistence persistence(defaults);
  // Nothing stored is a successful read without a value, not an error.
  EXPECT_EQ(persistence.read().value(), std::nullopt);

  // Fills the limit exactly, so the one space added below is enough to have the write refused.
  const std::string full = padded(documentJSON({}), SavedDevicesBook::byteLimit);
  EXPECT_TRUE(persistence.write(full));
  EXPECT_EQ(persistence.read().value(), full);
  // Writing too much gives limit, whereas decoding text that is too long gives invalidDocument.
  EXPECT_EQ(errorOf(persistence.write(full + " ")), Error::limit);
  EXPECT_EQ(persistence.read().value(), full);  // the refused write left the stored one alone

  // A value of the wrong type under the key must be reported as damage. Taken for absence, it
  // would look like an empty book and could be overwritten.
  ASSERT_TRUE(defaults.setInteger(DefaultsSavedDevicesPersistence::defaultsKey, 5));
  EXPECT_EQ(errorOf(persistence.read()), Error::invalidDocument);
}

// The epoch is replaced from inside the change notification: the write was still confirmed.
TEST(SavedDevicesStore, ConfirmedWriteStaysConfirmedWhenTheScopeChangesDuringTheNotification) {
  MemorySavedDevicesPersistence persistence;
  SavedDevicesStore store(persistence);
  // With nothing stored yet, loading must leave the store available with an empty book.
  store.reload();
  ASSERT_TRUE(store.available());
  int notifications = 0;
  // The callback runs inside change(), so invalidate() takes effect before change() has returned
  // its result.
  store.setOnChange([&] {
    ++notifications;
    store.invalidate();
  });
  const SavedDeviceAddress address{{"10.0.0.2", 1}, "123456789"};
  EXPECT_TRUE(store.change([&](SavedDevicesBook& book) { return book.saveFavorite(address, "Desk"); }));
  // One change notifies once, and the invalidate() inside the callback does not set off another
  // round.
  EXPECT_EQ(notifications, 1);
  ASSERT_TRUE(persistence.data);
  auto stored = SavedDevicesBook::decode(*persistence.data);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries().size(), 1u);
  // The book in memory still matches the stored bytes, so the invalidation did not roll the
  // confirmed change back.
  EXPECT_EQ(store.book(), *stored);
}

TEST(SavedDevicesStore, DamagedDocumentIsNeverOverwrittenAndLoadsOnceRepaired) {
  test::TempDirectory temp;
  const auto path = temp / "defaults.json";
  UserDefaults defaults(path);
  DefaultsSavedDevicesPersistence persistence(defaults);
  // Valid JSON that breaks a rule of the book: the label starts with a space, which decoding
  // refuses as invalidDocument.
  const std::string damaged = documentJSON({favouriteJSON("123456789", " Desk")});
  ASSERT_TRUE(defaults.setString(DefaultsSavedDevicesPersistence::defaultsKey, damaged));
  // Taken after the damaged text was set and before a store exists, so a later difference in the
  // file would come from the store.
  const std::string before = fileBytes(path);

  SavedDevicesStore store(persistence);
  int notifications = 0;
  store.setOnChange([&] { ++notifications; });
  store.reload();
  EXPECT_FALSE(store.available());
  EXPECT_EQ(store.notice(), SavedDevicesNotice::readFailed);

  const SavedDeviceAddress address{{"10.0.0.2", 17984}, "123456789"};
  // Covers each kind of change, including replacing the whole book. removeRecent and forget are
  // wrapped to report success, so for them the refusal has to come from the store and not from the
  // mutation. Entries 0 and 3 are used again below, so keep their places.
  const SavedDevicesStore::Mutation attempts[] = {
      [&](SavedDevicesBook& b) { return b.saveFavorite(address, "Desk"); },
      [&](SavedDevicesBook& b) { return b.rename(address, "Desk"); },
      [&](SavedDevicesBook& b) { return b.setFavorite(address, false); },
      [&](SavedDevicesBook& b) { return b.recordPresented(address, 10, "D", "H.264"); },
      [&](SavedDevicesBook& b) { b.removeRecent(address); return SavedDevicesBook::Result<void>{}; },
      [&](SavedDevicesBook& b) { b.forget(address); return SavedDevicesBook::Result<void>{}; },
      [&](SavedDevicesBook& b) { return b.saveFavorite({{"10.0.0.3", 1}, "223456789"}, ""); },
      [&](SavedDevicesBook& b) { return b.recordPresented({{"10.0.0.3", 1}, "323456789"}, 11, "R", "HEVC"); },
      [&](SavedDevicesBook& b) { b = SavedDevicesBook{}; return SavedDevicesBook::Result<void>{}; },
      [&](SavedDevicesBook& b) { return b.setFavorite(address, true); },
  };
  for (const auto& attempt : attempts) EXPECT_FALSE(store.change(attempt));
  // Compares the whole file, so even a rewrite with the same value but another layout would show.
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_EQ(defaults.string(DefaultsSavedDevicesPersistence::defaultsKey), damaged);

  // A read that fails inside a change also leaves the document alone.
  ASSERT_TRUE(defaults.setString(DefaultsSavedDevicesPersistence::defaultsKey, documentJSON({})));
  store.reload();
  ASSERT_TRUE(store.available());
  // Damages the document behind the store's back while it still holds a good book in memory.
  ASSERT_TRUE(defaults.setString(DefaultsSavedDevicesPersistence::defaultsKey, damaged));
  // This mutation would succeed on the loaded empty book. It fails because change() reads the
  // stored document again first, so an edit made elsewhere is not overwritten from old memory.
  EXPECT_FALSE(store.change(attempts[0]));
  EXPECT_FALSE(store.available());
  // A different notice from the readFailed of a plain reload, so the two situations can be told
  // apart.
  EXPECT_EQ(store.notice(), SavedDevicesNotice::latestReadFailed);
  EXPECT_EQ(defaults.string(DefaultsSavedDevicesPersistence::defaultsKey), damaged);

  ASSERT_TRUE(defaults.setString(DefaultsSavedDevicesPersistence::defaultsKey,
                                 documentJSON({favouriteJSON("123456789", "Desk", gatewayJSON("10.0.0.2", 17984))})));
  // The failed change made the store unavailable, so the repaired text is loaded explicitly before
  // another change is tried.
  store.reload();
  ASSERT_TRUE(store.available());
  EXPECT_EQ(store.notice(), SavedDevicesNotice::none);
  EXPECT_EQ(store.book().entries().size(), 1u);
  // Entry 3 records a connection for the address that is already a favourite, so the book still
  // has one entry, which now shows among the recents as well.
  EXPECT_TRUE(store.change(attempts[3]));
  EXPECT_EQ(store.book().rows({"10.0.0.2", 17984}, false, "").size(), 1u);
}

}  // namespace
}  // namespace velmora
