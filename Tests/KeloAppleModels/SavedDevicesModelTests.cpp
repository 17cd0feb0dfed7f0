// The saved-devices model on a stored document it does not own alone: damaged and repaired
// documents, other writers, unconfirmed writes, the favourite form's checks, the scope and own code
// it is bound to, and the recent record of a session's first picture.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/RecentDeviceRecorder.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"

namespace velmora {
namespace {

// A stored document shared with "other writers" (the test), whose writes can go unconfirmed and
// whose reads can run something in the middle of a cycle.
struct SharedDocument final : SavedDevicesPersistence {
  // No value means that nothing has been stored yet, which is different from a stored empty book.
  // Tests write here directly to act as another writer.
  std::optional<std::string> data;
  bool confirmWrites = true;
  // Counts unconfirmed writes too, so 0 shows that the model never tried.
  int writes = 0;
  std::function<void()> duringRead;

  std::expected<std::optional<std::string>, SavedDevicesError> read() override {
    // The hook is taken out before it runs, so it fires once and a read started from inside it
    // does not call it again. Whatever it changes in `data` is already part of this read's result.
    if (duringRead) std::exchange(duringRead, nullptr)();
    return data;
  }
  std::expected<void, SavedDevicesError> write(std::string_view bytes) override {
    ++writes;
    // The bytes are stored before the failure is reported, so an unconfirmed write has in fact
    // landed. The model cannot know that from the error, which is the situation being tested.
    data = std::string(bytes);
    if (!confirmWrites) return std::unexpected(SavedDevicesError::unavailable);
    return {};
  }
};

const SavedGatewayScope kLAN{"127.0.0.1", 9000};
const SavedGatewayScope kOtherLAN{"192.168.1.2", 9000};

// Reads the result without a check, so the code must be one that `make` accepts.
SavedDeviceAddress at(const SavedGatewayScope& scope, const std::string& code) {
  return *SavedDeviceAddress::make(scope, code);
}

// A document holding the given book.
std::string stored(const std::function<void(SavedDevicesBook&)>& fill) {
  // Uses the real encoder, so the test documents follow the format the model reads. An ASSERT
  // inside `fill` leaves only `fill`; the encoding still goes on.
  SavedDevicesBook book;
  fill(book);
  return *book.encoded();
}

// A model together with a way into the storage it owns. `document` is a plain pointer to an object
// held by the model, so it is valid for as long as the model lives.
struct Library {
  Library() {
    testing::modelTestApplication();
    auto owned = std::make_unique<SharedDocument>();
    // The pointer is taken before ownership moves to the model; afterwards `owned` is empty.
    document = owned.get();
    model = std::make_unique<SavedDevicesModel>(std::move(owned));
    // The tests' operations name a scope or an address within one, and a scope other than the
    // model's is refused, so each test starts with this one set.
    model->setGateway(kLAN);
  }
  explicit Library(std::string bytes) {
    testing::modelTestApplication();
    auto owned = std::make_unique<SharedDocument>();
    // Stored before the model exists, so its first read already finds these bytes.
    owned->data = std::move(bytes);
    document = owned.get();
    model = std::make_unique<SavedDevicesModel>(std::move(owned));
    model->setGateway(kLAN);
  }
  const SavedDevicesModel::State& state() const { return model->state(); }
  std::string message() const { return state().message.toStdString(); }

  SharedDocument* document = nullptr;
  std::unique_ptr<SavedDevicesModel> model;
};

constexpr const char* kNotListed = "현재 서버의 장치를 다시 선택하세요. 다른 서버의 저장 항목은 변경하지 않습니다.";

// A document that cannot be read may still be worth repairing, so no operation may replace it with
// a new book. The model turns unavailable, refuses changes and leaves that state through a reload.
TEST(SavedDevicesModel, ADamagedDocumentIsNeverWrittenOverAndReadsAgainOnceRepaired) {
  const std::string damaged = R"({"version":1,"entries":[)";
  Library l(damaged);
  EXPECT_FALSE(l.state().available);
  EXPECT_EQ(l.message(), "장치 목록을 읽지 못했습니다. 기존 저장 내용은 덮어쓰지 않았습니다. 다시 불러오세요.");
  EXPECT_TRUE(l.model->rows(false, "").empty());

  const auto device = at(kLAN, "123456789");
  // Repeated to show that refusals do not wear off: after 30 attempts the write count is still 0.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(l.model->saveFavorite("123456789", "Office", kLAN));
    EXPECT_FALSE(l.model->recordPresented(device, 1'000, "D", "H.264"));
    EXPECT_FALSE(l.model->forget(device));
  }
  EXPECT_EQ(l.document->data, damaged);
  EXPECT_EQ(l.document->writes, 0);

  l.document->data = stored([&](SavedDevicesBook& book) { ASSERT_TRUE(book.saveFavorite(device, "Office")); });
  // The repair was made outside the model, which does not notice it by itself.
  l.model->reload();
  EXPECT_TRUE(l.state().available);
  EXPECT_EQ(l.message(), "");
  ASSERT_EQ(l.model->rows(true, "").size(), 1u);
  EXPECT_TRUE(l.model->forget(device));
}

// Each change reads the stored book again, applies itself to that and writes the result. Working
// from the copy on screen would erase what another writer added in the meantime.
TEST(SavedDevicesModel, AChangeAppliesToTheLatestStoredBookNotToTheCopyOnScreen) {
  Library l;
  ASSERT_TRUE(l.model->saveFavorite("111111111", "Mine", kLAN));
  // Another writer adds a device and un-favourites ours (still a recent) under the same key.
  l.document->data = stored([&](SavedDevicesBook& book) {
    ASSERT_TRUE(book.saveFavorite(at(kLAN, "111111111"), "Mine"));
    ASSERT_TRUE(book.recordPresented(at(kLAN, "111111111"), 1'000, "D", "H.264"));
    ASSERT_TRUE(book.setFavorite(at(kLAN, "111111111"), false));
    ASSERT_TRUE(book.saveFavorite(at(kLAN, "222222222"), "Theirs"));
  });
  ASSERT_TRUE(l.model->state().entries.front().favorite) << "the screen still shows the old flag";
  // The two copies disagree here: the screen says favourite and the store says not. Toggling the
  // stored flag makes it true, while toggling the screen's copy would have made it false.
  ASSERT_TRUE(l.model->toggleFavorite(at(kLAN, "111111111")));

  const auto favourites = l.model->rows(true, "");
  ASSERT_EQ(favourites.size(), 2u) << "the other writer's device survived, and ours is a favourite again";
  // After the change, the list on screen and the stored book are the same.
  EXPECT_EQ(SavedDevicesBook::decode(*l.document->data)->entries(), l.state().entries);

  // Gone from the stored book meanwhile: refused, nothing written.
  l.document->data = stored([](SavedDevicesBook&) {});
  // Earlier steps have written already, so the refusal is measured against this count and not
  // against 0.
  const auto writes = l.document->writes;
  EXPECT_FALSE(l.model->toggleFavorite(at(kLAN, "111111111")));
  EXPECT_EQ(l.document->writes, writes);
  EXPECT_TRUE(l.state().entries.empty()) << "the list shows the book as read";
}

// After a write without confirmation the model cannot tell which book is stored. It neither shows
// the change as done nor builds on it: the entries stay as last read, the rows are withheld, and
// further changes are refused.
TEST(SavedDevicesModel, AnUnconfirmedWriteTurnsTheLibraryUnavailableShowingTheBookAsRead) {
  Library l;
  ASSERT_TRUE(l.model->saveFavorite("111111111", "One", kLAN));
  const auto before = l.state().entries;
  l.document->confirmWrites = false;
  // The storage already holds the second device, but the entries shown still have just the first.
  EXPECT_FALSE(l.model->saveFavorite("222222222", "Two", kLAN));
  EXPECT_EQ(l.message(), "장치 목록의 저장 결과를 확인하지 못했습니다. 다시 불러온 뒤 확인하세요.");
  EXPECT_FALSE(l.state().available);
  EXPECT_EQ(l.state().entries, before);
  EXPECT_TRUE(l.model->rows(true, "").empty());
  EXPECT_FALSE(l.model->saveFavorite("333333333", "Three", kLAN)) << "only a reload leaves that state";
}

// Each refusal has its own message, so the message shows which check stopped the form. Spaces in
// the code and around the label are removed before saving; a tab in the code is not accepted.
TEST(SavedDevicesModel, TheFavouriteFormsChecksInTheirOrder) {
  struct Case {
    const char* name;
    const char* code;
    const char* label;
    SavedGatewayScope expected;
    bool saved;
    const char* message;
  };
  const Case cases[] = {
      {"three groups of digits", "123 456 789", " Office ", kLAN, true, ""},
      {"scope changed, valid code", "123456789", "Office", kOtherLAN, false,
       "접속 서버가 바뀌었습니다. 장치 목록에서 다시 선택하세요."},
      {"eight digits", "12345678", "Office", kLAN, false, "9자리 접속번호와 표시 이름을 확인하세요."},
      {"a tab is not a space", "123\t456789", "Office", kLAN, false, "9자리 접속번호와 표시 이름을 확인하세요."},
      {"own code", "555 666 777", "Me", kLAN, false, "내 접속번호는 상대 장치로 저장할 수 없습니다."},
      {"49-character label", "123456789", "", kLAN, false,
       "최신 장치 목록과 표시 이름을 확인하세요. 이름은48자 이내이며 제어 문자를 사용할 수 없습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library l;
    l.model->setOwnCode("555666777");
    // The last row leaves its label empty as a mark, and a 49-character label is put in here, one
    // over the limit of 48.
    const std::string label = *c.label || c.saved ? c.label : std::string(49, 'x');
    EXPECT_EQ(l.model->saveFavorite(c.code, label, c.expected), c.saved);
    EXPECT_EQ(l.message(), c.message);
    if (c.saved) {
      const auto rows = l.model->rows(true, "");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].address.code, "123456789");
      EXPECT_EQ(rows[0].label, "Office");
    } else {
      // A refused form must not reach the storage at all.
      EXPECT_EQ(l.document->writes, 0);
    }
  }
}

// The limit of 200 applies when a device would be added. The book is readable and unchanged after
// the refusal, so the model stays available and does not ask for a reload.
TEST(SavedDevicesModel, The201stDeviceIsRefusedAndTheDocumentStaysAsItWas) {
  Library l(stored([](SavedDevicesBook& book) {
    // The codes run from 100000000 to 100000199, so each is distinct and 999999999 is a new
    // device.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(book.saveFavorite(at(kLAN, std::to_string(100000000 + i)), ""));
  }));
  ASSERT_TRUE(l.state().available);
  const auto before = l.document->data;
  EXPECT_FALSE(l.model->saveFavorite("999999999", "", kLAN));
  EXPECT_EQ(l.message(), "저장 한도는 장치200개입니다. 사용하지 않는 장치를 삭제하세요.");
  EXPECT_TRUE(l.state().available);
  EXPECT_EQ(l.document->data, before);
  EXPECT_EQ(l.document->writes, 0);
}

TEST(SavedDevicesModel, ListedOperationsRefuseAnotherScopeOrAnUnlistedDevice) {
  using Operation = std::function<bool(SavedDevicesModel&, const SavedDeviceAddress&)>;
  // Six operations brought to one shape, so that each can be tried on both addresses. `selection`
  // returns an optional, which counts as success when it holds a value.
  const std::pair<const char*, Operation> operations[] = {
      {"rename", [](auto& m, const auto& a) { return m.rename(a, "New"); }},
      {"toggle", [](auto& m, const auto& a) { return m.toggleFavorite(a); }},
      {"set favourite", [](auto& m, const auto& a) { return m.setFavorite(a, false); }},
      {"remove recent", [](auto& m, const auto& a) { return m.removeRecent(a); }},
      {"forget", [](auto& m, const auto& a) { return m.forget(a); }},
      {"select", [](auto& m, const auto& a) { return m.selection(a).has_value(); }},
  };
  // The first address has the same code as a listed device but belongs to the other server, so
  // comparing the code alone would change the wrong entry.
  const std::pair<const char*, SavedDeviceAddress> refused[] = {
      {"another scope's entry", at(kOtherLAN, "123456789")},
      {"not listed", at(kLAN, "987654321")},
  };
  for (const auto& [name, operation] : operations) {
    for (const auto& [why, address] : refused) {
      SCOPED_TRACE(std::string(name) + ", " + why);
      // Both entries are really stored, so the refusal comes from the scope and not from a missing
      // device.
      Library l(stored([](SavedDevicesBook& book) {
        ASSERT_TRUE(book.saveFavorite(at(kLAN, "123456789"), "Here"));
        ASSERT_TRUE(book.saveFavorite(at(kOtherLAN, "123456789"), "There"));
      }));
      const auto before = l.document->data;
      EXPECT_FALSE(operation(*l.model, address));
      EXPECT_EQ(l.message(), kNotListed);
      EXPECT_EQ(l.document->data, before);
    }
  }
}

// The steps run on one device that is both a favourite and a recent. Removing the recent part
// leaves the favourite in place, which is why it can still be changed and forgotten afterwards.
TEST(SavedDevicesModel, ListedOperationsChangeTheStoredBook) {
  const auto device = at(kLAN, "123456789");
  Library l(stored([&](SavedDevicesBook& book) {
    ASSERT_TRUE(book.saveFavorite(device, "Here"));
    ASSERT_TRUE(book.recordPresented(device, 5'000, "R", "HEVC"));
  }));
  EXPECT_EQ(l.model->selection(device), "123456789");
  ASSERT_TRUE(l.model->rename(device, "Renamed"));
  EXPECT_EQ(l.model->rows(true, "Renamed").size(), 1u);
  ASSERT_TRUE(l.model->removeRecent(device));
  EXPECT_TRUE(l.model->rows(false, "").empty());
  ASSERT_TRUE(l.model->setFavorite(device, true));
  ASSERT_TRUE(l.model->forget(device));
  EXPECT_TRUE(l.state().entries.empty());
  EXPECT_EQ(SavedDevicesBook::decode(*l.document->data)->entries().size(), 0u);

  l.model->setOwnCode("123456789");
  ASSERT_TRUE(l.model->saveFavorite("111222333", "", kLAN));
  // Saved first and made the own code afterwards, because the form would refuse to save the own
  // code. The entry is still listed, so `selection` needs its own check.
  l.model->setOwnCode("111222333");
  EXPECT_EQ(l.model->selection(at(kLAN, "111222333")), std::nullopt);
  EXPECT_EQ(l.message(), "내 접속번호에는 원격으로 연결할 수 없습니다.");
}

TEST(SavedDevicesModel, ScopeAndOwnCodeChangesNotifyOnlyWhenSomethingChanged) {
  Library l;
  // Attached after the fixture has set its scope, so that signal is not counted.
  QSignalSpy changes(l.model.get(), &SavedDevicesModel::changed);
  l.model->setOwnCode("555666777");
  l.model->setOwnCode("555666777");
  EXPECT_EQ(changes.count(), 1);
  // An invalid code leaves a message, giving the new scope something to clear.
  EXPECT_FALSE(l.model->saveFavorite("123", "", kLAN));
  ASSERT_FALSE(l.message().empty());
  l.model->setGateway(kOtherLAN);
  EXPECT_EQ(l.state().gateway, kOtherLAN);
  EXPECT_EQ(l.state().ownCode, "") << "a new scope has no own code yet";
  EXPECT_EQ(l.message(), "") << "a new scope clears the notice while the book is readable";
}

TEST(SavedDevicesModel, ANewScopeInTheMiddleOfAChangeDropsItsResultAndWritesNothing) {
  Library l;
  // Changes the scope after `saveFavorite` has passed its first checks but before it writes. The
  // scope has to be compared again after the read, or a device of the old server would be stored
  // after the user had left it.
  l.document->duringRead = [&] { l.model->setGateway(kOtherLAN); };
  EXPECT_FALSE(l.model->saveFavorite("123456789", "", kLAN));
  EXPECT_EQ(l.document->writes, 0);
}

TEST(SavedDevicesModel, AConfirmedWriteIsReportedAsSuchEvenWhenItsNotificationStartsANewScope) {
  Library l;
  int nested = 0;
  // The handler runs inside the notification of the first save, while that call is still on the
  // stack.
  QObject::connect(l.model.get(), &SavedDevicesModel::changed, [&] {
    // `setGateway` signals a change too, so without this test the handler would call itself again.
    if (l.state().gateway != kLAN) return;
    l.model->setGateway(kOtherLAN);
    // Started from the notification: returns at once instead of nesting.
    if (!l.model->saveFavorite("222222222", "", kOtherLAN)) ++nested;
  });
  // The write was confirmed before the scope changed, so the answer is true even though the model
  // has moved on. One write and one stored entry show that the nested save left nothing behind.
  EXPECT_TRUE(l.model->saveFavorite("123456789", "", kLAN));
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(l.document->writes, 1);
  EXPECT_EQ(SavedDevicesBook::decode(*l.document->data)->entries().size(), 1u);
}

// Pictures arrive without the user asking for anything, so a refusal here gives neither a message
// nor a signal. The form and the list operations do report theirs.
TEST(SavedDevicesModel, RecordingAPictureIsSilentlyRefusedForTheOwnCodeAndAnotherScope) {
  Library l;
  l.model->setOwnCode("555666777");
  QSignalSpy changes(l.model.get(), &SavedDevicesModel::changed);
  EXPECT_FALSE(l.model->recordPresented(at(kLAN, "555666777"), 1'000, "D", "H.264"));
  EXPECT_FALSE(l.model->recordPresented(at(kOtherLAN, "123456789"), 1'000, "D", "H.264"));
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(l.message(), "");
  EXPECT_TRUE(l.model->recordPresented(at(kLAN, "123456789"), 1'000, "DP", "HEVC"));
  const auto recents = l.model->rows(false, "");
  ASSERT_EQ(recents.size(), 1u);
  EXPECT_EQ(recents[0].lastConnectedAtMillis, 1'000);
  EXPECT_EQ(recents[0].requestedRoute, "DP");
  EXPECT_EQ(recents[0].codec, "HEVC");
}

TEST(RecentDeviceRecorder, WritesOnceAtTheFirstPictureOfTheSessionItWasPreparedFor) {
  Library l;
  // The clock is handed in and read when needed, so the test can move time on and see which moment
  // was recorded.
  std::int64_t now = 1'765'000'000'000;
  RecentDeviceRecorder recorder(*l.model, [&] { return now; });

  // The request prepares a record for generation 4 and session 77, and nothing is stored yet. The
  // first picture that matches both numbers writes it, and later ones find nothing left to write.
  recorder.requested("123456789", 4, 77, "R", "H.264");
  EXPECT_FALSE(recorder.presented(3, 77)) << "an older generation";
  EXPECT_FALSE(recorder.presented(4, 78)) << "another session";
  EXPECT_TRUE(recorder.presented(4, 77));
  now += 1'000;
  EXPECT_FALSE(recorder.presented(4, 77)) << "later pictures write nothing";
  auto recents = l.model->rows(false, "");
  ASSERT_EQ(recents.size(), 1u);
  // The clock has moved on by 1000 since the first picture, so this is that picture's time and not
  // the later one's.
  EXPECT_EQ(recents[0].lastConnectedAtMillis, now - 1'000);
  EXPECT_EQ(recents[0].requestedRoute, "R");

  recorder.requested("222333444", 5, 78, "D", "H.264");
  recorder.clear();
  EXPECT_FALSE(recorder.presented(5, 78)) << "a reset viewer records nothing";

  recorder.requested("333444555", 6, 79, "D", "H.264");
  // The earlier request stays pending, so a bad code neither replaces nor clears it.
  recorder.requested("not a code", 7, 80, "D", "H.264");
  ASSERT_TRUE(recorder.pending());
  EXPECT_EQ(recorder.pending()->address.code, "333444555") << "a code the book cannot hold changes nothing";

  // Scoped when asked for: a scope changed since then is not recorded into.
  l.model->setGateway(kOtherLAN);
  // The generation and session do match, so the refusal comes from the server the record was
  // prepared for.
  EXPECT_FALSE(recorder.presented(6, 79));
  EXPECT_EQ(l.model->rows(false, "").size(), 0u);
}

}  // namespace
}  // namespace velmora
