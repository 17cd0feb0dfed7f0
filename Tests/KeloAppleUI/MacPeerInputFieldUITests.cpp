// The peer entry field and the draft eraser on a real X server: focus, key events and input-method
// compositions as a user's typing produces them.
#include <gtest/gtest.h>

#include <QDialog>
#include <QInputMethodEvent>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "KeloAppleUI/MacPeerInputField.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"

namespace velmora {
namespace {

// The event carries composing text and no commit string, so the field's text must stay as it is.
// Sending it directly needs no input method on the X server.
void preedit(QWidget* field, const QString& text) {
  QInputMethodEvent event(text, {});
  QCoreApplication::sendEvent(field, &event);
}

// The composing text is empty here and only the commit string is set, so one event both ends the
// composition and inserts the result.
void commit(QWidget* field, const QString& text) {
  QInputMethodEvent event;
  event.setCommitString(text);
  QCoreApplication::sendEvent(field, &event);
}

// A form in a dialog, as the windows hold one: Escape the field leaves alone closes the dialog.
class PeerInputFieldTest : public testing::XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    // A skip or a failed assertion in the base SetUp only returns from that function, so it has to
    // be checked before any widget is made.
    if (IsSkipped() || HasFatalFailure()) return;
    dialog = std::make_unique<QDialog>();
    layout = new QVBoxLayout(dialog.get());
  }

  // The dialog owns the field, so the returned pointer is good until the field is deleted or
  // `dialog` is replaced. Each write carries the whole text and is appended to `written`.
  MacPeerInputField* add(MacPeerInputField::Options options) {
    auto* field = new MacPeerInputField(std::move(options), [this](const QString& text) { written.push_back(text); },
                                        dialog.get());
    layout->addWidget(field);
    return field;
  }

  // A widget gets keyboard focus only in an active window, so the window is waited for first. An
  // assertion that fails in here returns to the caller, which goes on unless it checks
  // `HasFatalFailure`.
  void focus(QWidget* field) {
    dialog->show();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    field->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
  }

  std::vector<QString> written;  // outlives the dialog, whose fields write when it closes
  std::unique_ptr<QDialog> dialog;
  // Owned by the dialog, so it must be set again whenever the dialog is replaced.
  QVBoxLayout* layout = nullptr;
};

TEST_F(PeerInputFieldTest, EveryKeystrokeInASecureFieldReachesTheOwner) {
  auto* field = add({.placeholder = "비밀번호", .identifier = "kelo-peer-password-field", .secure = true});
  focus(field);
  QTest::keyClicks(field, "p4s");
  // The owner gets the full text after every key, not the single letter.
  EXPECT_EQ(written, (std::vector<QString>{"p", "p4", "p4s"}));
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(field->objectName(), "kelo-peer-password-field");
  EXPECT_EQ(field->accessibleName(), "비밀번호");
}

TEST_F(PeerInputFieldTest, ACompositionIsLeftAloneByBothSidesUntilItIsCommitted) {
  auto* field = add({.placeholder = "상대 별칭", .identifier = "kelo-peer-target"});
  focus(field);
  QTest::keyClicks(field, "a");
  // Drops the write made by typing "a", so the check for emptiness below is about the composition
  // alone.
  written.clear();

  preedit(field, "ㅎ");
  preedit(field, "하");
  EXPECT_TRUE(field->composing());
  EXPECT_TRUE(written.empty()) << "nothing is written while the input method composes";
  field->synchronize("from outside");
  EXPECT_EQ(field->text(), "a") << "the owner's text does not cut the composition short";

  commit(field, "한");
  EXPECT_FALSE(field->composing());
  ASSERT_FALSE(written.empty());
  // Only the last write is checked, which leaves open how many writes a commit causes.
  EXPECT_EQ(written.back(), "a한");
  EXPECT_EQ(field->text(), "a한");

  // Outside a composition the owner's text wins, and an equal text changes nothing.
  field->synchronize("b");
  EXPECT_EQ(field->text(), "b");
  int changes = 0;
  // Connected after the text is already "b", so only the second, equal `synchronize` could raise
  // the count.
  QObject::connect(field, &QLineEdit::textChanged, [&] { ++changes; });
  field->synchronize("b");
  EXPECT_EQ(changes, 0);
}

TEST_F(PeerInputFieldTest, ReturnAndEscapeRunTheActionsOnlyOutsideAComposition) {
  struct Case {
    const char* name;
    bool submit;
    bool cancel;
    bool composing;
    Qt::Key key;
    int submits;
    int cancels;
    bool dialogOpen;  // Escape the field leaves alone closes the dialog
  };
  const Case cases[] = {
      {"return submits", true, true, false, Qt::Key_Return, 1, 0, true},
      {"enter submits", true, true, false, Qt::Key_Enter, 1, 0, true},
      {"return while composing", true, true, true, Qt::Key_Return, 0, 0, true},
      {"escape cancels", true, true, false, Qt::Key_Escape, 0, 1, true},
      // An input method takes its keys before the field; one that lets Escape through leaves it
      // to the field's own handling.
      {"escape while composing", true, true, true, Qt::Key_Escape, 0, 0, false},
      {"escape without cancel", true, false, false, Qt::Key_Escape, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Escape may have closed the last dialog, so each row starts with a new one. Replacing it
    // deletes the old fields and layout, which is why `layout` is made again straight after.
    dialog = std::make_unique<QDialog>();
    layout = new QVBoxLayout(dialog.get());
    int submits = 0, cancels = 0;
    MacPeerInputField::Options options{.placeholder = "000 000 000", .identifier = "kelo-peer-target"};
    // An action that is not set stays empty, and an empty cancel is what lets Escape pass on to
    // the dialog in the last row.
    if (c.submit) options.submit = [&] { ++submits; };
    if (c.cancel) options.cancel = [&] { ++cancels; };
    auto* field = add(std::move(options));
    focus(field);
    if (HasFatalFailure()) return;
    QTest::keyClicks(field, "123");
    // The composition is left uncommitted, so the key arrives in the middle of it: Return then
    // submits 0 times and the dialog stays open.
    if (c.composing) preedit(field, "ㄱ");
    QTest::keyClick(field, c.key);
    EXPECT_EQ(submits, c.submits);
    EXPECT_EQ(cancels, c.cancels);
    // Shows where Escape ended up: a field that cancels keeps it and the dialog stays open,
    // otherwise the dialog receives it and closes.
    EXPECT_EQ(dialog->isVisible(), c.dialogOpen);
  }
}

TEST_F(PeerInputFieldTest, ErasingAFocusedComposingFieldLeavesNothingToBringBack) {
  MacPeerDraftController draft;
  auto* password = add({.placeholder = "비밀번호", .identifier = "kelo-peer-password-field", .secure = true,
                        .draft = &draft});
  auto* other = add({.placeholder = "비밀번호 확인", .identifier = "second", .secure = true, .draft = &draft});
  EXPECT_EQ(draft.entryCount(), 2u);
  // The second field is filled first and then loses the focus, so the erase has to clear one field
  // being edited and one that is not.
  focus(other);
  QTest::keyClicks(other, "again");
  focus(password);
  QTest::keyClicks(password, "hunter2");
  // Shown in the clear, as a reveal button does: the history an undo would replay is the plain one.
  password->setEchoMode(QLineEdit::Normal);
  preedit(password, "ㅂ");
  ASSERT_TRUE(password->composing());

  draft.erase();
  EXPECT_TRUE(password->text().isEmpty());
  EXPECT_TRUE(other->text().isEmpty());
  EXPECT_FALSE(password->composing());
  EXPECT_FALSE(password->hasFocus()) << "editing ended";
  EXPECT_FALSE(password->isUndoAvailable());
  // Erasing took the focus away, and the undo shortcut needs it back to reach the field at all.
  password->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return password->hasFocus(); }));
  QTest::keyClick(password, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(password->text().isEmpty()) << "undo does not bring the password back";
  EXPECT_EQ(draft.entryCount(), 2u) << "erased fields stay attached";
  draft.erase();  // again: nothing left to erase, nothing breaks
  EXPECT_TRUE(password->text().isEmpty());
}

TEST_F(PeerInputFieldTest, TheEraserHoldsEachFieldOnceAndLetsGoOfFieldsThatAreGone) {
  MacPeerDraftController draft;
  QLineEdit plain;
  draft.attach(&plain);
  draft.attach(&plain);
  EXPECT_EQ(draft.entryCount(), 1u) << "attached twice, listed once";

  {
    // A bare QLineEdit does not tell the eraser when it dies, so its entry outlives this block.
    QLineEdit gone;
    draft.attach(&gone);
    EXPECT_EQ(draft.entryCount(), 2u);
  }
  EXPECT_EQ(draft.entryCount(), 2u) << "a dead entry stays until the eraser looks";
  plain.setText("kept?");
  // Erasing clears the live field and drops the dead entry on the way, taking the count from 2 to
  // 1.
  draft.erase();
  EXPECT_EQ(draft.entryCount(), 1u);
  EXPECT_TRUE(plain.text().isEmpty());

  // A secure field that leaves the form is erased and detached on the way out.
  auto* secure = add({.placeholder = "비밀번호", .identifier = "p", .secure = true, .draft = &draft});
  EXPECT_EQ(draft.entryCount(), 2u);
  // Unlike the bare field above, this one takes itself off the list, so the count falls from 2 to
  // 1 without an erase.
  delete secure;
  EXPECT_EQ(draft.entryCount(), 1u);
  // A plain field never registers, whatever it is given.
  add({.placeholder = "000 000 000", .identifier = "t", .draft = &draft});
  EXPECT_EQ(draft.entryCount(), 1u);
}

TEST_F(PeerInputFieldTest, TheDescriptionNamesTheFieldButNeverItsText) {
  for (bool secure : {true, false}) {
    auto* field = add({.placeholder = "x", .identifier = "kelo-peer-password-field", .secure = secure});
    // The text is hidden whether or not the field is secure, as an ordinary entry can be private
    // too.
    field->setText("correct horse 7");
    const std::string description = field->description().toStdString();
    EXPECT_EQ(description.find("correct horse"), std::string::npos) << description;
    EXPECT_NE(description.find("kelo-peer-password-field"), std::string::npos) << description;
    EXPECT_NE(description.find("<redacted>"), std::string::npos) << description;
  }
}

TEST_F(PeerInputFieldTest, ThePlainStyleDrawsLargeBoldTextWithoutABezel) {
  // `plain` is about looks here and has nothing to do with `secure`; the boxed field is the
  // default to compare with.
  auto* plain = add({.placeholder = "000 000 000", .identifier = "kelo-peer-target", .plain = true});
  auto* boxed = add({.placeholder = "000 000 000", .identifier = "boxed"});
  EXPECT_FALSE(plain->hasFrame());
  EXPECT_TRUE(boxed->hasFrame());
  EXPECT_EQ(plain->font().pixelSize(), 16);
  EXPECT_EQ(plain->font().weight(), QFont::Bold);
  EXPECT_EQ(plain->palette().color(QPalette::Text), Win::ink);
  // An alpha of 0 leaves the base unpainted so that what lies behind the field shows through. The
  // placeholder's 191 of 255 is about three quarters opaque.
  EXPECT_EQ(plain->palette().color(QPalette::Base).alpha(), 0);
  EXPECT_EQ(plain->palette().color(QPalette::PlaceholderText).alpha(), 191);
  // One call has to change both the visible hint and the accessible name, or a screen reader would
  // go on announcing the old one.
  plain->setPlaceholder("상대 별칭");
  EXPECT_EQ(plain->placeholderText(), "상대 별칭");
  EXPECT_EQ(plain->accessibleName(), "상대 별칭");
}

}  // namespace
}  // namespace velmora
