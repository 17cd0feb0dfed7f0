/*
 * Feeds made-up mouse, wheel, key and input-method events to the remote input view and compares
 * the wire messages that come out. The fixture encodes each batch handed to the send callback and
 * stores it in `sent`, so a test checks the grouping and order of messages as well as their
 * content. The view sends only once input is enabled, and the key tests also give it the focus
 * first. The last test goes through the video surface instead, which takes input only when its
 * generation matches the release registry's.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cstdint>
#include <memory>
#include <vector>

#include "KeloAppleModels/ViewerInputReleases.hpp"
#include "KeloAppleUI/MacRemoteInputView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Qt/QtTestApplication.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora {
namespace {

using Batches = std::vector<std::vector<Bytes>>;

// The expected bytes come from the wire encoder itself, so these tests pin which messages are
// sent, not how they are laid out. `value()` throws if the encoder refuses the arguments.
Bytes keyMessage(std::uint16_t hid, bool down, std::uint16_t modifiers) {
  return PSCViewerWire::key(hid, down, modifiers).value();
}
Bytes buttonMessage(std::uint8_t number, bool down, int x, int y) {
  return PSCViewerWire::button(number, down, x, y).value();
}
Bytes moveMessage(int x, int y) { return PSCViewerWire::mouse(x, y, true).value(); }

// Evdev codes of the keys used here; X11 reports them 8 higher as native scan codes.
constexpr int kEvdevA = 30;
constexpr int kEvdevC = 46;
constexpr int kEvdevTab = 15;
constexpr int kEvdevLeftSuper = 125;
// The Mod4 bit of an X11 event state, which commonly stands for Super.
constexpr quint32 kX11SuperState = 0x40;

// Builds the event with a native scan code, as X11 would: A is 30 + 8 = 38. The native virtual key
// is left at 0. Qt's modifiers and the native ones are separate arguments, so a caller that holds
// Super has to pass both.
void sendKey(QWidget& target, QEvent::Type type, Qt::Key key, int evdev, Qt::KeyboardModifiers modifiers,
             const QString& text = {}, quint32 nativeModifiers = 0, bool autoRepeat = false) {
  QKeyEvent event(type, key, modifiers, static_cast<quint32>(evdev + 8), 0, nativeModifiers, text, autoRepeat);
  QApplication::sendEvent(&target, &event);
}

// A window with a text field that has the focus first, and the input view over a 1920×1080 picture
// in a 1000×500 view: fit puts the picture at x 55.56 with width 888.89.
class RemoteInputViewTest : public ::testing::Test {
 protected:
  // Widgets cannot be made before the application object exists, so it is created ahead of the
  // first test.
  static void SetUpTestSuite() { testing::qtTestApplication(); }

  void SetUp() override {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    // With no margins or spacing and a fixed size, the view is exactly 1000×500, which the
    // expected coordinates depend on.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    field = new QLineEdit(window.get());
    view = new MacRemoteInputView(window.get());
    view->setFixedSize(1000, 500);
    layout->addWidget(field);
    layout->addWidget(view);
    // Picture and capture have the same size, so a point in the picture is also the point that is
    // sent. The scale is the smaller of 1000 / 1920 and 500 / 1080, about 0.463.
    view->setVideoSize({1920, 1080});
    view->setCaptureSize({1920, 1080});
    view->setSend([this](ViewerInputEvents batch) { sent.push_back(encodeViewerInput(batch).value()); });
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The focus starts elsewhere, so a test that finds it on the view knows that something moved
    // it there.
    field->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
  }

  void focusView() {
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }));
  }

  // Declared first so it outlives the window: a view torn down with keys held still sends releases.
  Batches sent;
  std::unique_ptr<QWidget> window;
  QLineEdit* field = nullptr;
  MacRemoteInputView* view = nullptr;
};

TEST_F(RemoteInputViewTest, AClickWhileInputIsOffOnlyTakesTheFocus) {
  // The point is inside the picture, so only the disabled input can be what keeps the click from
  // being sent.
  QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(500, 250));
  EXPECT_TRUE(view->hasFocus());
  EXPECT_TRUE(sent.empty());
}

TEST_F(RemoteInputViewTest, MiddleClickIsButtonThreeAndOtherButtonsSendNothing) {
  view->setInputEnabled(true);
  focusView();
  QTest::mouseClick(view, Qt::BackButton, {}, QPoint(500, 250));
  EXPECT_TRUE(sent.empty());
  QTest::mouseClick(view, Qt::MiddleButton, {}, QPoint(500, 250));
  // The middle of the view is the middle of the picture: (500, 250) becomes (960, 540). Press and
  // release go out as two batches.
  EXPECT_EQ(sent, (Batches{{buttonMessage(3, true, 960, 540)}, {buttonMessage(3, false, 960, 540)}}));
}

TEST_F(RemoteInputViewTest, ADragLeavingThePictureReleasesAtItsLastPointInside) {
  view->setInputEnabled(true);
  focusView();
  QTest::mousePress(view, Qt::LeftButton, {}, QPoint(500, 250));
  QTest::mouseMove(view, QPoint(600, 250));
  QTest::mouseMove(view, QPoint(20, 250));  // the bar left of the picture
  // At x 20 the pointer is left of the picture's edge at 55.56 and has no place in it. The release
  // still has to go out, or the remote button would stay down, so it uses the last point inside.
  QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(20, 250));
  // 1920 × (600 − 55.56) / 888.89 = 1176
  EXPECT_EQ(sent, (Batches{{buttonMessage(1, true, 960, 540)}, {moveMessage(1176, 540)},
                           {buttonMessage(1, false, 1176, 540)}}));
}

TEST_F(RemoteInputViewTest, AWheelNotchMovesThePointerThenScrolls) {
  view->setInputEnabled(true);
  focusView();
  // An angle delta of 120 is one notch of an ordinary wheel; the pixel delta is left empty, as
  // such a wheel gives none.
  QWheelEvent notch(QPointF(500, 250), view->mapToGlobal(QPointF(500, 250)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view, &notch);
  // Both messages share one batch with the move first, so the scroll lands where the pointer is.
  EXPECT_EQ(sent, (Batches{{moveMessage(960, 540), PSCViewerWire::wheel(0, 120)}}));
}

TEST_F(RemoteInputViewTest, SuperAndCTravelAsTheModifierAndTheKeyCarryingIt) {
  struct Case {
    bool superAsControl;
    std::uint16_t modifier;
    std::uint16_t bit;
  };
  // By HID usage, 224 is left Control and 227 is left GUI. The bit has to match the key that was
  // sent, or the remote side would see C with a modifier nobody pressed. The second pass reuses
  // the view, so the first must end with nothing held.
  for (const Case c : {Case{true, 224, 0x0040}, Case{false, 227, 0x0400}}) {
    sent.clear();
    view->setInputEnabled(true);
    view->setTextCommitSupported(true);  // a shortcut still goes as a key
    view->setCommandAsControl(c.superAsControl);
    focusView();
    // An X11 event carries the state from before it, so the press of Super comes without the
    // modifier and its release still has it. The messages show the state afterwards: the bit is
    // set on the press and 0 on the release.
    sendKey(*view, QEvent::KeyPress, Qt::Key_Meta, kEvdevLeftSuper, Qt::NoModifier);
    sendKey(*view, QEvent::KeyPress, Qt::Key_C, kEvdevC, Qt::MetaModifier, "c", kX11SuperState);
    sendKey(*view, QEvent::KeyRelease, Qt::Key_C, kEvdevC, Qt::MetaModifier, "c", kX11SuperState);
    sendKey(*view, QEvent::KeyRelease, Qt::Key_Meta, kEvdevLeftSuper, Qt::MetaModifier, {}, kX11SuperState);
    EXPECT_EQ(sent, (Batches{{keyMessage(c.modifier, true, c.bit)},
                             {keyMessage(6, true, c.bit)},
                             {keyMessage(6, false, c.bit)},
                             {keyMessage(c.modifier, false, 0)}}))
        << c.superAsControl;
  }
}

TEST_F(RemoteInputViewTest, AHeldKeyRepeatsWithoutBeingLetGoInBetween) {
  view->setInputEnabled(true);
  focusView();
  // X11 repeats as pairs of a release and a press, both marked as repeats.
  sendKey(*view, QEvent::KeyPress, Qt::Key_A, kEvdevA, Qt::NoModifier, "a");
  // The release marked as a repeat is swallowed and the repeated press goes through, so four
  // events give three messages. Sending that release would make the remote key flicker.
  sendKey(*view, QEvent::KeyRelease, Qt::Key_A, kEvdevA, Qt::NoModifier, "a", 0, true);
  sendKey(*view, QEvent::KeyPress, Qt::Key_A, kEvdevA, Qt::NoModifier, "a", 0, true);
  sendKey(*view, QEvent::KeyRelease, Qt::Key_A, kEvdevA, Qt::NoModifier, "a");
  EXPECT_EQ(sent, (Batches{{keyMessage(4, true, 0)}, {keyMessage(4, true, 0)}, {keyMessage(4, false, 0)}}));
}

TEST_F(RemoteInputViewTest, TabStaysWithTheRemoteSide) {
  view->setInputEnabled(true);
  focusView();
  // Qt would normally use Tab to move the focus to the next widget; here it has to become a key
  // message and leave the focus alone.
  sendKey(*view, QEvent::KeyPress, Qt::Key_Tab, kEvdevTab, Qt::NoModifier, "\t");
  EXPECT_TRUE(view->hasFocus());
  EXPECT_EQ(sent, (Batches{{keyMessage(43, true, 0)}}));
}

TEST_F(RemoteInputViewTest, ACompositionSendsNothingAndItsCommitOneTextMessage) {
  view->setInputEnabled(true);
  view->setTextCommitSupported(true);
  focusView();
  QInputMethodEvent preedit(QStringLiteral("ㅎ"), {});
  QApplication::sendEvent(view, &preedit);
  // The label is found by its object name, so renaming it in the view breaks this lookup.
  auto* shown = view->findChild<QLabel*>(QStringLiteral("remoteInputComposition"));
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->isVisible());
  EXPECT_EQ(shown->pos(), QPoint(12, 12));
  EXPECT_EQ(view->composition(), QStringLiteral("ㅎ"));
  window->grab().save(QString::fromStdString(testing::screenshotPath("remote-input-composition.png").string()));
  // While composing, a letter that reaches the view is the input method's, not a key.
  sendKey(*view, QEvent::KeyPress, Qt::Key_A, kEvdevA, Qt::NoModifier, "a");
  EXPECT_TRUE(sent.empty());

  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("한"));
  QApplication::sendEvent(view, &commit);
  // The finished syllable travels as text in a single message, with no key messages beside it.
  EXPECT_EQ(sent, (Batches{{PSCViewerWire::committedText("한").value()}}));
  EXPECT_FALSE(shown->isVisible());
  EXPECT_TRUE(view->composition().isEmpty());
}

TEST_F(RemoteInputViewTest, LosingTheWindowReleasesAHeldKey) {
  view->setInputEnabled(true);
  focusView();
  sendKey(*view, QEvent::KeyPress, Qt::Key_A, kEvdevA, Qt::NoModifier, "a");
  ASSERT_EQ(sent, (Batches{{keyMessage(4, true, 0)}}));
  QWidget other;
  other.show();
  // Activating another window takes the focus from the view without any key release event, so the
  // view has to make up the release itself.
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_EQ(sent, (Batches{{keyMessage(4, true, 0)}, {keyMessage(4, false, 0)}}));
  EXPECT_TRUE(view->inputState().heldKeys().empty());
}

TEST_F(RemoteInputViewTest, SwitchingInputOffOrTheSuperMappingReleasesFirst) {
  view->setInputEnabled(true);
  focusView();
  sendKey(*view, QEvent::KeyPress, Qt::Key_Meta, kEvdevLeftSuper, Qt::NoModifier);
  // The release must name the key that was pressed, 224, although the mapping has just changed. If
  // it went out after the switch as 227, Control would stay down on the remote side.
  view->setCommandAsControl(false);
  EXPECT_EQ(sent, (Batches{{keyMessage(224, true, 0x40)}, {keyMessage(224, false, 0)}}));
  view->setCommandAsControl(false);  // no change, nothing held: nothing sent
  sendKey(*view, QEvent::KeyPress, Qt::Key_A, kEvdevA, Qt::NoModifier, "a");
  view->setInputEnabled(false);
  EXPECT_EQ(sent.back(), (std::vector<Bytes>{keyMessage(4, false, 0)}));
  // Two messages for Super and two for A; the repeated `setCommandAsControl` adds none.
  EXPECT_EQ(sent.size(), 4u);
}

TEST_F(RemoteInputViewTest, TheSurfaceTakesInputOnlyForTheRegistrysGeneration) {
  ViewerInputReleases releases;
  // The registry is at 5, so a surface configured for 4 is out of date and stays off even though
  // `inputEnabled` is true. It is declared before the surface and therefore outlives it.
  releases.rebind(5);
  RemoteVideoView surface(LiveVideoSurfaceKind::raster);
  RemoteVideoView::Configuration configuration;
  configuration.inputEnabled = true;
  configuration.inputReleases = &releases;
  configuration.inputGeneration = 4;
  surface.configure(configuration);
  EXPECT_FALSE(surface.inputView().inputEnabled());
  configuration.inputGeneration = 5;
  surface.configure(configuration);
  EXPECT_TRUE(surface.inputView().inputEnabled());
  // Configuring twice leaves a single entry in the registry.
  EXPECT_EQ(releases.size(), 1u);
}

}  // namespace
}  // namespace velmora
