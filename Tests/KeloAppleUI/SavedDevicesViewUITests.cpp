// The recents and favourites lists over a real saved-devices library on a stored document the test
// also writes: which controls each list enables, the empty states, the cards, the favourite form
// with the library's checks, the delete confirmation and connecting from a row.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/SavedDeviceCard.hpp"
#include "KeloAppleUI/SavedDeviceEditor.hpp"
#include "KeloAppleUI/SavedDevicesView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "Support/Qt/QtTestApplication.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora {
namespace {

// The library under test is scoped to kLAN. kOtherLAN differs only in its host, so an entry filed
// under it must stay out of every list here, and switching to it while a form is open must stop
// that form from saving.
const SavedGatewayScope kLAN{"127.0.0.1", 9000};
const SavedGatewayScope kOtherLAN{"192.168.1.2", 9000};
// Registered with the library as this computer's own code. The sample book still holds it as a
// recent, so a row exists whose connect button must stay disabled, and the add form must refuse it
// when typed as "111 222 333".
constexpr const char* kOwnCode = "111222333";
// 2026-03-01 12:00 UTC and two days later.
constexpr std::int64_t kMarch1 = 1772366400000;
// Two days are 172800000 ms, which gives 1772539200000. The gap makes the order of the recents
// certain wherever the two times meet.
constexpr std::int64_t kMarch3 = kMarch1 + 2 * 86400000;

// The widget drawn as it shows, kept for review.
QImage shot(QWidget& widget, const char* name) {
  // Style and layout are normally settled when the widget is shown or painted; forcing both here
  // keeps the picture from catching old sizes after a resize.
  widget.ensurePolished();
  if (auto* layout = widget.layout()) layout->activate();
  // One image pixel per widget unit, so points mapped in widget coordinates can be passed to
  // colourAt unchanged.
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory, so anything the widget leaves unpainted would
  // otherwise come out as random colour.
  image.fill(Win::appBg);
  widget.render(&image);
  image.save(QString::fromStdString(testing::screenshotPath(name).string()));
  return image;
}

::testing::AssertionResult colourAt(const QImage& image, QPoint at, const QColor& expected, int tolerance = 3) {
  const QColor actual = image.pixelColor(at);
  // The distance is the largest difference of a single channel, not their sum; alpha is not
  // compared. With the default tolerance of 3, (252, 255, 253) passes as white because its
  // distance is 3, while (251, 255, 255) fails with 4.
  const int d = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                          std::abs(actual.blue() - expected.blue())});
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual.name().toStdString() << " is not " << expected.name().toStdString()
                                       << " at (" << at.x() << ", " << at.y() << ")";
}

// The result of make is dereferenced unchecked, so `code` must be one that make accepts; only use
// it with well-formed nine-digit codes.
SavedDeviceAddress at(const std::string& code, const SavedGatewayScope& scope = kLAN) {
  return *SavedDeviceAddress::make(scope, code);
}

// A stored document the test may damage, repair or refuse to confirm.
struct SharedDocument final : SavedDevicesPersistence {
  // No value means nothing was ever stored, which the library treats differently from stored text
  // it cannot decode.
  std::optional<std::string> data;
  // When false, write reports unavailable and leaves `data` as it was, so a test can check both
  // the error shown and that the old book survived.
  bool confirmWrites = true;
  int writes = 0;

  std::expected<std::optional<std::string>, SavedDevicesError> read() override { return data; }
  std::expected<void, SavedDevicesError> write(std::string_view bytes) override {
    // Refused attempts count as well, so an unchanged count proves that no write was even tried.
    ++writes;
    if (!confirmWrites) return std::unexpected(SavedDevicesError::unavailable);
    data = std::string(bytes);
    return {};
  }
};

// A book of this gateway: two favourites (one never connected, one also recent), a recent only,
// this computer's own code as a recent, and a device of another gateway.
std::string sampleBook() {
  // Built through the book's own operations and then encoded, so the tests start from bytes in the
  // real stored format.
  SavedDevicesBook book;
  // "Device 10" goes in before "Device 9" although it must be listed after it, so neither
  // insertion order nor plain text order can produce the expected list.
  EXPECT_TRUE(book.saveFavorite(at("123456789"), "Device 10"));
  EXPECT_TRUE(book.saveFavorite(at("234567891"), "Device 9"));
  // The one device here with both marks, favourite and recent. The delete test relies on it, since
  // removing one mark must leave the other.
  EXPECT_TRUE(book.recordPresented(at("234567891"), kMarch1, "DP", "HEVC"));
  EXPECT_TRUE(book.recordPresented(at("345678912"), kMarch3, "D", "H.264"));
  // The same time as the visit to 234567891, which gives the recents a tie to break.
  EXPECT_TRUE(book.recordPresented(at(kOwnCode), kMarch1, "R", "H.264"));
  EXPECT_TRUE(book.saveFavorite(at("456789123"), "사무실 컴퓨터"));
  EXPECT_TRUE(book.recordPresented(at("567891234", kOtherLAN), kMarch3, "D", "H.264"));
  return *book.encoded();
}

// Each test calls open() to put a library and a list over a fresh in-memory document. It then acts
// through real mouse and key events, and checks both sides: the widgets through button(),
// rowButton() and shownCodes(), and the saved bytes through stored(). A test may call open()
// repeatedly, and nothing done to the earlier document carries over.
class SavedDevicesViewUITest : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget is built.
  static void SetUpTestSuite() { testing::qtTestApplication(); }

  // The view was built on a reference to the library, so it goes first. `document` is owned by the
  // library and must not be used after this.
  ~SavedDevicesViewUITest() override {
    view.reset();
    library.reset();
  }

  // The library on `bytes` (nothing: never stored), scoped and registered, under a list.
  void open(bool favorites, std::optional<std::string> bytes = sampleBook(), bool mayConnect = true) {
    auto owned = std::make_unique<SharedDocument>();
    owned->data = std::move(bytes);
    // Kept before ownership moves into the model, so that a test can go on changing the bytes
    // behind the library. It stays valid only while this library lives; fetch it again after each
    // open().
    document = owned.get();
    library = std::make_unique<SavedDevicesModel>(std::move(owned));
    // Scope and own code are set before the view exists, so its first build already filters by
    // gateway and knows which row must not connect.
    library->setGateway(kLAN);
    library->setOwnCode(kOwnCode);
    // Connecting is only recorded here: each code the view hands over is appended to `prepared`,
    // in order.
    view = std::make_unique<SavedDevicesView>(*library, favorites, mayConnect,
                                              [this](const std::string& code) { prepared.push_back(code); });
    view->setAutoFillBackground(true);
    view->resize(720, 900);
    view->show();
    flush();
  }
  // Several rounds rather than one, so that work posted while an event is being handled also gets
  // its turn before the test looks.
  void flush() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Refuses to press a button that is missing or hidden, since a synthetic click would prove
  // nothing there. A failed assertion leaves only this helper, and the calling test runs on.
  void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisibleTo(button->window())) << button->objectName().toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    flush();
  }
  // Null when the list has no such button, which is how the tests tell an absent button from a
  // hidden one.
  QPushButton* button(const char* name) const { return view->findChild<QPushButton*>(QString::fromLatin1(name)); }
  QPushButton* rowButton(const char* what, const std::string& code) const {
    // Row buttons are found by object name, for example saved-device-rename-123456789. The names
    // are part of what the tests rely on, so changing them in the card breaks these lookups.
    return view->findChild<QPushButton*>(QStringLiteral("saved-device-%1-%2").arg(what, QString::fromStdString(code)));
  }
  // Keeps the order in which the view holds its cards and skips hidden ones, so it works whether a
  // search hides cards or removes them.
  std::vector<std::string> shownCodes() const {
    std::vector<std::string> codes;
    for (auto* card : view->cards()) {
      if (card->isVisibleTo(view.get())) codes.push_back(card->entry().address.code);
    }
    return codes;
  }
  // The entry as stored now.
  std::optional<SavedDeviceEntry> stored(const std::string& code) const {
    // Decodes the document itself instead of asking the library, so a change counts only once it
    // was written. Never stored, undecodable and not listed all give nullopt; a test that needs to
    // tell them apart must look at `data`.
    if (!document->data) return std::nullopt;
    auto book = SavedDevicesBook::decode(*document->data);
    if (!book) return std::nullopt;
    for (const auto& entry : book->entries()) {
      // at() uses kLAN here, so an equal code under another gateway does not match.
      if (entry.address == at(code)) return entry;
    }
    return std::nullopt;
  }
  std::string message() const { return library->state().message.toStdString(); }

  // Not owned; see open() for how long it lives.
  SharedDocument* document = nullptr;
  std::unique_ptr<SavedDevicesModel> library;
  std::unique_ptr<SavedDevicesView> view;
  std::vector<std::string> prepared;
};

TEST_F(SavedDevicesViewUITest, WhatEachListEnables) {
  struct Case {
    const char* name;
    bool favorites;
    bool damaged;
    bool mayConnect;
    // A null code also tells the loop to expect the empty state and no cards, and to skip the row
    // checks.
    const char* code;  // a listed row, or none when nothing lists
    bool addShown;
    bool addEnabled;
    bool reloadShown;
    bool connectEnabled;
  };
  const Case cases[] = {
      {"favourite, may connect", true, false, true, "123456789", true, true, false, true},
      {"favourite, page forbids connecting", true, false, false, "123456789", true, true, false, false},
      {"recent, may connect", false, false, true, "345678912", false, false, false, true},
      {"recent, page forbids connecting", false, false, false, "345678912", false, false, false, false},
      {"own code never connectable", false, false, true, kOwnCode, false, false, false, false},
      {"favourites unreadable", true, true, true, nullptr, true, false, true, false},
      {"recents unreadable", false, true, true, nullptr, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged text is JSON cut off inside its entries array: present, but not decodable.
    open(c.favorites, c.damaged ? std::optional<std::string>(R"({"version":1,"entries":[)") : sampleBook(),
         c.mayConnect);
    auto* add = button("saved-device-add");
    // The recents list has no add button at all, so its absence is tested as null; with an
    // unreadable book the favourites still show it, but disabled.
    EXPECT_EQ(add != nullptr, c.addShown);
    if (add) {
      EXPECT_EQ(add->isEnabled(), c.addEnabled);
    }
    // Reload exists in both lists and is merely hidden when not needed, hence no null check.
    EXPECT_EQ(button("saved-device-reload")->isVisibleTo(view.get()), c.reloadShown);
    EXPECT_EQ(view->emptyState()->isVisibleTo(view.get()), c.code == nullptr);
    if (!c.code) {
      EXPECT_TRUE(view->cards().empty());
      continue;
    }
    auto* connect = rowButton("connect", c.code);
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->isEnabled(), c.connectEnabled);
    // The other buttons of a row never depend on connecting.
    EXPECT_TRUE(rowButton("rename", c.code)->isEnabled());
    EXPECT_TRUE(rowButton("delete", c.code)->isEnabled());
    EXPECT_TRUE(view->card(c.code)->favoriteButton()->isEnabled());
    // The page's verdict may change while the list shows.
    view->setMayConnect(!c.mayConnect);
    // `connect` was looked up before the change, so the existing button must be updated in place.
    // In "favourite, page forbids connecting" it goes from disabled to enabled; for the own code
    // it stays disabled.
    EXPECT_EQ(connect->isEnabled(), !c.mayConnect && std::string(c.code) != kOwnCode);
  }
}

TEST_F(SavedDevicesViewUITest, EmptyStates) {
  struct Case {
    const char* name;
    bool favorites;
    // No value is a book never stored, "{" one that cannot be decoded, and the sample book one
    // whose entries the search rules out.
    std::optional<std::string> bytes;
    // Any search text decides the wording: the unreadable book says "no results" once "Device" is
    // typed, and the plain empty text without a search.
    const char* search;
    const char* text;
    const char* symbol;
  };
  const Case cases[] = {
      {"no favourites", true, std::nullopt, "", "즐겨찾기에 저장된 장치가 없습니다.", "star"},
      {"no recents", false, std::nullopt, "", "최근 접속한 장치가 없습니다.", "clock"},
      {"favourites not matching", true, sampleBook(), "nothing like it", "검색 결과가 없습니다.", "star"},
      {"recents not matching", false, sampleBook(), "999", "검색 결과가 없습니다.", "clock"},
      {"unreadable, searching", true, std::string("{"), "Device", "검색 결과가 없습니다.", "star"},
      {"unreadable", false, std::string("{"), "", "최근 접속한 장치가 없습니다.", "clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.favorites, c.bytes);
    // Sent as key presses, so the field's own change handling filters the list as it does for a
    // user. An empty string types nothing.
    QTest::keyClicks(view->searchField(), QString::fromUtf8(c.search));
    flush();
    EXPECT_TRUE(shownCodes().empty());
    EXPECT_TRUE(view->emptyState()->isVisibleTo(view.get()));
    EXPECT_EQ(view->emptyText()->text(), QString::fromUtf8(c.text));
    auto* symbol = view->emptyState()->findChild<SavedDeviceSymbol*>();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol(), QString::fromLatin1(c.symbol));
    EXPECT_EQ(symbol->colour(), KeloPalette::muted);
  }
}

TEST_F(SavedDevicesViewUITest, CardsShowTheBooksOrderNamesAndLastConnections) {
  open(true);
  EXPECT_EQ(view->scopeLabel()->text(), "서버 127.0.0.1:9000 · 이 기기에만 저장됩니다.");
  // Digit runs compare by value; the other gateway's device is not listed.
  EXPECT_EQ(shownCodes(), (std::vector<std::string>{"234567891", "123456789", "456789123"}));
  auto* nine = view->card("234567891");
  EXPECT_EQ(nine->objectName(), "saved-device-row-234567891");
  EXPECT_EQ(nine->nameLabel()->text(), "Device 9");
  EXPECT_TRUE(nine->findChild<QLabel*>("saved-device-date")->isVisibleTo(nine));
  // Compared with the card's own formatter because the text depends on the machine's locale and
  // time zone. The next check rules out that both are merely empty.
  EXPECT_EQ(nine->findChild<QLabel*>("saved-device-date")->text(), SavedDeviceCard::dateText(nine->entry()));
  EXPECT_FALSE(nine->findChild<QLabel*>("saved-device-date")->text().isEmpty());
  EXPECT_EQ(nine->findChild<QLabel*>("saved-device-request")->text(), "최근 요청 DP · HEVC");
  EXPECT_FALSE(nine->findChild<QLabel*>("saved-device-never")->isVisibleTo(nine));
  auto* ten = view->card("123456789");
  // A device never connected shows the "never" label in place of the request line; Device 9 above
  // has it the other way round.
  EXPECT_TRUE(ten->findChild<QLabel*>("saved-device-never")->isVisibleTo(ten));
  EXPECT_FALSE(ten->findChild<QLabel*>("saved-device-request")->isVisibleTo(ten));
  EXPECT_TRUE(ten->favoriteButton()->favorite());
  EXPECT_EQ(ten->favoriteButton()->accessibleName(), "즐겨찾기 해제");

  // Searching narrows by code or name, whatever the letter case.
  QTest::keyClicks(view->searchField(), "device");
  flush();
  EXPECT_EQ(shownCodes(), (std::vector<std::string>{"234567891", "123456789"}));
  // Cleared first, because typed keys are added to what the field already holds.
  view->searchField()->clear();
  QTest::keyClicks(view->searchField(), "4567891");
  flush();
  // The digits match anywhere in a code: at the end of 234567891 and at the start of 456789123.
  // 123456789 stops at 456789 and drops out.
  EXPECT_EQ(shownCodes(), (std::vector<std::string>{"234567891", "456789123"}));
}

TEST_F(SavedDevicesViewUITest, RecentsListNewestFirstWithTheirStars) {
  open(false);
  // Equal times list by address text.
  EXPECT_EQ(shownCodes(), (std::vector<std::string>{"345678912", kOwnCode, "234567891"}));
  auto* recent = view->card("345678912");
  // No label: the code is the title.
  EXPECT_EQ(recent->nameLabel()->text(), "345678912");
  EXPECT_FALSE(recent->favoriteButton()->favorite());
  EXPECT_EQ(recent->favoriteButton()->accessibleName(), "즐겨찾기 추가");
  // The star follows the stored favourite flag, whichever list the card is in.
  EXPECT_TRUE(view->card("234567891")->favoriteButton()->favorite());
}

TEST(SavedDeviceCardText, TheDateIsKoreanUnderACLocaleAndTheLocalesOwnOtherwise) {
  SavedDeviceEntry entry;
  entry.address = at("123456789");
  // Midday of 17 December 2026 in UTC: the same day in every zone a test machine uses.
  entry.lastConnectedAtMillis = std::int64_t{1797508800} * 1000;
  struct Case {
    // Passed explicitly, so the expected text does not hang on the default locale of the machine
    // running the test.
    QLocale locale;
    const char* text;
  };
  const Case cases[] = {
      {QLocale::c(), "26. 12. 17."},
      {QLocale(QLocale::Korean, QLocale::SouthKorea), "26. 12. 17."},
      {QLocale(QLocale::German, QLocale::Germany), "17.12.26"},
      {QLocale(QLocale::English, QLocale::UnitedStates), "12/17/26"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SavedDeviceCard::dateText(entry, c.locale), QString::fromUtf8(c.text)) << c.locale.name().toStdString();
}

TEST(SavedDeviceCardText, RequestLineKeepsItsShapeWithMissingParts) {
  struct Case {
    // A missing route or codec leaves its place empty while the separator and its spaces stay,
    // hence the two spaces before the dot when only the route is missing.
    std::optional<std::string> route;
    std::optional<std::string> codec;
    const char* text;
  };
  const Case cases[] = {
      {"DP", "HEVC", "최근 요청 DP · HEVC"},
      {std::nullopt, "H.264", "최근 요청  · H.264"},
      {"R", std::nullopt, "최근 요청 R · "},
      {std::nullopt, std::nullopt, "최근 요청  · "},
  };
  for (const auto& c : cases) {
    SavedDeviceEntry entry;
    entry.address = at("123456789");
    entry.requestedRoute = c.route;
    entry.codec = c.codec;
    EXPECT_EQ(SavedDeviceCard::requestText(entry), QString::fromUtf8(c.text));
  }
  // Without a connection time there is no date to format, and the text is empty rather than that
  // of day zero.
  SavedDeviceEntry never;
  never.address = at("123456789");
  EXPECT_TRUE(SavedDeviceCard::dateText(never).isEmpty());
}

TEST_F(SavedDevicesViewUITest, StarsFlipTheStoredFlag) {
  open(false);
  click(view->card("345678912")->favoriteButton());
  // Stops the test here if the entry is gone, since the next line dereferences it.
  ASSERT_TRUE(stored("345678912"));
  EXPECT_TRUE(stored("345678912")->favorite) << "a recent becomes a favourite from the recents list";
  EXPECT_TRUE(view->card("345678912")->favoriteButton()->favorite());

  // Starts over from the untouched sample book, so the star set above plays no part.
  open(true);
  // Never connected: clearing its star removes it from the book and the list.
  click(view->card("123456789")->favoriteButton());
  // This entry had only its favourite mark. With that gone and no visit recorded, nothing is left
  // to keep, unlike a device that is also recent.
  EXPECT_FALSE(stored("123456789"));
  EXPECT_EQ(view->card("123456789"), nullptr);
  // The row's widget must be gone from the tree too, not just from the list that card() searches.
  EXPECT_EQ(view->findChild<QWidget*>("saved-device-row-123456789"), nullptr);
}

TEST_F(SavedDevicesViewUITest, AddingAFavouriteThroughTheForm) {
  struct Case {
    const char* name;
    const char* code;
    const char* label;
    bool saved;
    const char* message;  // what the form shows when it stays open
  };
  // The last label is four runs of ten letters and one of nine: 49 characters, one over the limit
  // its message names. The other refusals are a code one digit short and this computer's own code.
  const Case cases[] = {
      {"groups of three", "678 912 345", "  Office  ", true, ""},
      {"empty name", "789123456", "", true, ""},
      {"eight digits", "12345678", "Short", false, "9자리 접속번호와 표시 이름을 확인하세요."},
      {"own code", "111 222 333", "Me", false, "내 접속번호는 상대 장치로 저장할 수 없습니다."},
      {"49 characters", "891234567", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghi", false,
       "최신 장치 목록과 표시 이름을 확인하세요. 이름은48자 이내이며 제어 문자를 사용할 수 없습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(true);
    click(button("saved-device-add"));
    auto* form = view->editor();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());
    // A form for a new favourite lets the code be typed; the rename form reports editing and locks
    // that field.
    EXPECT_FALSE(form->editing());
    EXPECT_TRUE(form->codeField()->isEnabled());
    QTest::keyClicks(form->codeField(), QString::fromUtf8(c.code));
    QTest::keyClicks(form->labelField(), QString::fromUtf8(c.label));
    // Taken just before Save, so any difference afterwards comes from that click alone.
    const int writes = document->writes;
    click(form->saveButton());
    if (c.saved) {
      EXPECT_EQ(view->editor(), nullptr);
      EXPECT_FALSE(form->isVisible());
      std::string digits(c.code);
      // Codes may be typed in groups but are stored bare: "678 912 345" is looked up as 678912345.
      std::erase(digits, ' ');
      auto entry = stored(digits);
      ASSERT_TRUE(entry);
      EXPECT_TRUE(entry->favorite);
      // Outer spaces are trimmed, so "  Office  " is stored as "Office". An empty label is
      // allowed.
      EXPECT_EQ(entry->label, QString::fromUtf8(c.label).trimmed().toStdString());
      EXPECT_NE(view->card(digits), nullptr) << "the new favourite is listed";
    } else {
      EXPECT_EQ(view->editor(), form) << "a refused save keeps the form open";
      EXPECT_TRUE(form->isVisible());
      EXPECT_EQ(form->messageLabel()->text(), QString::fromUtf8(c.message));
      EXPECT_TRUE(form->messageLabel()->isVisibleTo(form));
      // The refusal comes before the document is touched: not one write was attempted.
      EXPECT_EQ(document->writes, writes);
      click(form->cancelButton());
      EXPECT_EQ(view->editor(), nullptr);
    }
  }
}

TEST_F(SavedDevicesViewUITest, AServerChangeWhileTheFormIsOpenDisablesSavingUntilReopened) {
  open(true);
  click(button("saved-device-add"));
  auto* form = view->editor();
  ASSERT_NE(form, nullptr);
  EXPECT_FALSE(form->scopeNotice()->isVisibleTo(form));
  // Save is enabled to begin with, so its later disabling can be put down to the server change.
  EXPECT_TRUE(form->saveButton()->isEnabled());
  QTest::keyClicks(form->codeField(), "678912345");
  // The form belongs to the gateway it was opened under. Saving after the switch would file the
  // typed code under a server the user was not looking at, so the notice appears and Save is
  // disabled.
  library->setGateway(kOtherLAN);
  flush();
  EXPECT_TRUE(form->scopeNotice()->isVisibleTo(form));
  EXPECT_FALSE(form->saveButton()->isEnabled());
  shot(*form, "saved-devices-form-server-changed.png");
  // A form opened now is for the new server.
  form->reject();
  flush();
  EXPECT_EQ(view->editor(), nullptr);
  click(button("saved-device-add"));
  ASSERT_NE(view->editor(), nullptr);
  EXPECT_FALSE(view->editor()->scopeNotice()->isVisibleTo(view->editor()));
  EXPECT_TRUE(view->editor()->saveButton()->isEnabled());
}

TEST_F(SavedDevicesViewUITest, RenameNeverChangesTheCode) {
  open(true);
  click(rowButton("rename", "123456789"));
  auto* form = view->editor();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->editing());
  EXPECT_EQ(form->windowTitle(), "표시 이름 변경");
  EXPECT_EQ(form->codeField()->text(), "123456789");
  EXPECT_FALSE(form->codeField()->isEnabled());
  EXPECT_EQ(form->labelField()->text(), "Device 10");
  // Even a code put in the disabled field is not used.
  form->codeField()->setText("987654321");
  // Clearing the name is a valid rename: the entry is stored with an empty label, and its card
  // falls back to the code as title.
  form->labelField()->clear();
  click(form->saveButton());
  EXPECT_EQ(view->editor(), nullptr);
  ASSERT_TRUE(stored("123456789"));
  EXPECT_EQ(stored("123456789")->label, "");
  // Neither moved nor copied: the typed code has no entry, while the original one above still
  // does.
  EXPECT_FALSE(stored("987654321"));
  EXPECT_EQ(view->card("123456789")->nameLabel()->text(), "123456789");
}

TEST_F(SavedDevicesViewUITest, TheFormShowsTheLibrarysMessageFromTheStartAndCancelCallsNothing) {
  open(true);
  // A notice left by an earlier action.
  EXPECT_FALSE(library->selection(at("999999999")));
  flush();
  // Asking the library for a device it does not list left this notice, and the view shows the
  // library's text as it stands.
  EXPECT_EQ(view->messageLabel()->text().toStdString(), message());
  EXPECT_TRUE(view->messageLabel()->isVisibleTo(view.get()));
  click(button("saved-device-add"));
  auto* form = view->editor();
  ASSERT_NE(form, nullptr);
  // List and form both show the library's current message, so a form opened later starts with the
  // earlier notice instead of a blank line.
  EXPECT_EQ(form->messageLabel()->text().toStdString(), message());
  EXPECT_TRUE(form->messageLabel()->isVisibleTo(form));
  // Taken before typing, so neither the keys nor Cancel may cause a write.
  const int writes = document->writes;
  QTest::keyClicks(form->codeField(), "678912345");
  click(form->cancelButton());
  EXPECT_EQ(view->editor(), nullptr);
  EXPECT_EQ(document->writes, writes);
  EXPECT_FALSE(stored("678912345"));
}

TEST_F(SavedDevicesViewUITest, DeleteAsksFirstAndEachListDropsItsOwnMark) {
  struct Case {
    const char* name;
    bool favorites;
    const char* answer;  // the dialog's button, or none for Escape
    // Whether the document accepts the write that follows a confirmed delete.
    bool confirmWrites;
    bool favorite;  // 234567891 afterwards: a favourite also recent
    bool recent;
    const char* title;
    const char* message;
  };
  constexpr const char* kFavTitle = "즐겨찾기에서 이 장치를 해제할까요?";
  constexpr const char* kFavText = "최근 접속 기록은 유지됩니다. 상대 장치의 설정·접속 권한은 변경하지 않습니다.";
  constexpr const char* kRecTitle = "최근 접속 기록을 삭제할까요?";
  constexpr const char* kRecText = "즐겨찾기는 유지됩니다. 상대 장치의 설정·접속 권한은 변경하지 않습니다.";
  const Case cases[] = {
      {"favourites: unmark, the recent stays", true, "saved-device-delete-confirm", true, false, true, kFavTitle,
       kFavText},
      {"recents: forget the visit, the star stays", false, "saved-device-delete-confirm", true, true, false, kRecTitle,
       kRecText},
      {"cancelled", true, "saved-device-delete-cancel", true, true, true, kFavTitle, kFavText},
      {"escape", false, nullptr, true, true, true, kRecTitle, kRecText},
      {"refused by the library", true, "saved-device-delete-confirm", false, true, true, kFavTitle, kFavText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.favorites);
    // Must come after open(), which creates a new document that accepts writes.
    document->confirmWrites = c.confirmWrites;
    click(rowButton("delete", "234567891"));
    // The click has already returned while the question is still open, so the dialog does not hold
    // up the caller and can be inspected and answered from here.
    auto* box = view->deleteConfirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(box->informativeText(), QString::fromUtf8(c.message));
    if (c.answer) {
      click(box->findChild<QPushButton*>(QString::fromLatin1(c.answer)));
    } else {
      QTest::keyClick(box, Qt::Key_Escape);
      flush();
    }
    EXPECT_EQ(view->deleteConfirmation(), nullptr) << "the dialog closes whatever the outcome";
    auto entry = stored("234567891");
    ASSERT_TRUE(entry);
    // Confirming in the favourites clears only the star and keeps the visit time; confirming in
    // the recents does the reverse. The entry survives both because one mark remains.
    EXPECT_EQ(entry->favorite, c.favorite);
    EXPECT_EQ(entry->lastConnectedAtMillis.has_value(), c.recent);
    // The refused write left the document as it was, so both marks are still stored, and the
    // library's message has to tell the user that the outcome is unconfirmed.
    if (!c.confirmWrites) {
      EXPECT_EQ(message(), "장치 목록의 저장 결과를 확인하지 못했습니다. 다시 불러온 뒤 확인하세요.");
      EXPECT_TRUE(view->messageLabel()->isVisibleTo(view.get()));
    }
  }
}

TEST_F(SavedDevicesViewUITest, ConnectHandsOverTheStoredCodeOnlyForAListedDevice) {
  open(false);
  click(rowButton("connect", "345678912"));
  EXPECT_EQ(prepared, (std::vector<std::string>{"345678912"}));
  // Another writer forgot the device; the card still shows until the library reads again.
  SavedDevicesBook book = *SavedDevicesBook::decode(*document->data);
  // Changes the bytes behind the library's back: its list in memory, and so the card, still holds
  // the device.
  book.forget(at("234567891"));
  document->data = *book.encoded();
  click(rowButton("connect", "234567891"));
  EXPECT_EQ(prepared.size(), 2u) << "the library still lists it, so the code goes";
  // Only this reads the document again; the recents then no longer list the device and its card
  // goes.
  library->reload();
  flush();
  EXPECT_EQ(view->card("234567891"), nullptr);
}

TEST_F(SavedDevicesViewUITest, AnUnreadableBookOffersReloadAndListsOnceRepaired) {
  const std::string damaged = R"({"version":1,"entries":[)";
  open(true, damaged);
  EXPECT_EQ(view->messageLabel()->text(),
            "장치 목록을 읽지 못했습니다. 기존 저장 내용은 덮어쓰지 않았습니다. 다시 불러오세요.");
  shot(*view, "saved-devices-favorites-unreadable.png");
  // The bytes are still damaged, so this reload fails again and the button has to stay on offer.
  click(button("saved-device-reload"));
  EXPECT_EQ(*document->data, damaged) << "reloading writes nothing";
  EXPECT_TRUE(button("saved-device-reload")->isVisibleTo(view.get()));
  // Repaired from outside; the list learns of it only through the next reload.
  document->data = sampleBook();
  click(button("saved-device-reload"));
  EXPECT_FALSE(button("saved-device-reload")->isVisibleTo(view.get()));
  EXPECT_FALSE(view->messageLabel()->isVisibleTo(view.get()));
  EXPECT_TRUE(button("saved-device-add")->isEnabled());
  // The three favourites of this gateway; the recents in the same book are not counted.
  EXPECT_EQ(shownCodes().size(), 3u);
}

TEST_F(SavedDevicesViewUITest, PagesAsTheyLook) {
  for (bool favorites : {true, false}) {
    SCOPED_TRACE(favorites ? "favourites" : "recents");
    open(favorites);
    // Takes the height the content asks for, so that the picture shows the whole page without the
    // spare space of the default size.
    view->resize(720, view->sizeHint().height());
    flush();
    const QImage image =
        shot(*view, favorites ? "saved-devices-favorites.png" : "saved-devices-recents.png");
    auto* card = view->cards().front();
    // The card's top left corner in page coordinates, which are also the pixels of `image`.
    const QPoint corner = card->mapTo(view.get(), QPoint(0, 0));
    // A white card with a light outline, inset 18 on the dark page.
    EXPECT_TRUE(colourAt(image, corner + QPoint(card->width() / 2, 0), KeloPalette::line, 12));
    // Eight pixels down is still within the card's inset, above any content, so plain white is
    // expected. Four pixels above the edge, checked next, lies on the page itself.
    EXPECT_TRUE(colourAt(image, corner + QPoint(card->width() / 2, 8), Qt::white));
    EXPECT_TRUE(colourAt(image, corner + QPoint(card->width() / 2, -4), Win::appBg));
    auto* connect = card->connectButton();
    EXPECT_EQ(connect->mapTo(card, QPoint(0, 0)).x(), SavedDeviceCard::kInset);
    // Sampled near the button's top edge to stay clear of its text, with a wide tolerance for
    // shading.
    EXPECT_TRUE(colourAt(image, connect->mapTo(view.get(), QPoint(connect->width() / 2, 4)),
                                  KeloPalette::primary, 24));
    // Nothing inside a card runs past its inset.
    for (auto* child : card->findChildren<QWidget*>()) {
      // Hidden labels, such as "never" on a connected device, may have no proper place in the
      // layout and are left out.
      if (!child->isVisibleTo(card)) continue;
      const QRect place(child->mapTo(card, QPoint(0, 0)), child->size());
      // The allowed area is the card shrunk on each side by one pixel less than the inset, so a
      // child may overstep by a single pixel of rounding but no more.
      EXPECT_TRUE(card->rect().adjusted(SavedDeviceCard::kInset - 1, SavedDeviceCard::kInset - 1,
                                        -SavedDeviceCard::kInset + 1, -SavedDeviceCard::kInset + 1)
                      .contains(place))
          << child->objectName().toStdString();
    }

    // The same page over a book never stored, for a picture of its empty state.
    open(favorites, std::nullopt);
    view->resize(720, view->sizeHint().height());
    flush();
    shot(*view,
                            favorites ? "saved-devices-favorites-empty.png" : "saved-devices-recents-empty.png");
  }
  open(true);
  click(rowButton("rename", "456789123"));
  ASSERT_NE(view->editor(), nullptr);
  // The form may grow beyond its ideal width to fit its content, but not past its maximum.
  EXPECT_GE(view->editor()->width(), SavedDeviceEditor::kIdealWidth);
  EXPECT_LE(view->editor()->width(), SavedDeviceEditor::kMaximumWidth);
  shot(*view->editor(), "saved-devices-rename-form.png");
  // Closed before the delete button of the same row is pressed, so only one dialog is open at a
  // time.
  view->editor()->reject();
  flush();
  click(rowButton("delete", "456789123"));
  ASSERT_NE(view->deleteConfirmation(), nullptr);
  shot(*view->deleteConfirmation(), "saved-devices-delete-confirmation.png");
}

}  // namespace
}  // namespace velmora
