#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleUI/MacRemoteInputView.hpp"
#include "KeloMacCore/Input/MacViewerKeyboard.hpp"
#include "KeloMacCore/Input/ViewerInputState.hpp"
#include "KeloMacCore/Input/ViewerInputWire.hpp"
#include "KeloMacCore/Platform/X11InputPoster.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"

namespace velmora {
namespace {

using Batches = std::vector<std::vector<Bytes>>;

// Real X input through XTest into the view on a private server: what the view reads from Qt's
// native scan codes must be the usage the host would press for it.
class RemoteInputXvfbTest : public testing::XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto connection = X11Connection::open(testing::qtTestDisplay());
    ASSERT_TRUE(connection);
    auto poster = X11InputPoster::create(*connection);
    ASSERT_TRUE(poster);
    input = std::move(*poster);

    view = std::make_unique<MacRemoteInputView>();
    view->setFixedSize(1000, 500);
    view->move(0, 0);
    view->setVideoSize({1920, 1080});
    view->setCaptureSize({1920, 1080});
    view->setInputEnabled(true);
    view->setCommandAsControl(false);
    view->setSend([this](ViewerInputEvents batch) { sent.push_back(encodeViewerInput(batch).value()); });
    view->show();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    view->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->hasFocus(); }));
  }

  Batches sent;
  std::unique_ptr<X11InputPoster> input;
  std::unique_ptr<MacRemoteInputView> view;
};

TEST_F(RemoteInputXvfbTest, EveryKindOfKeyArrivesAsTheUsageTheHostPresses) {
  const std::uint16_t usages[] = {4,  29, 30, 39, 40, 41, 42, 43,  44,  45,  56,  58,  69,  73,  76,
                                  79, 82, 83, 88, 89, 98, 99, 224, 225, 226, 227, 228, 229, 230, 231};
  for (std::uint16_t hid : usages) {
    sent.clear();
    auto code = MacViewerKeyboard::xKeyCode(hid);
    ASSERT_TRUE(code) << hid;
    ASSERT_TRUE(input->post(X11InputAction::key(*code, true)));
    ASSERT_TRUE(input->post(X11InputAction::key(*code, false)));
    const std::uint16_t bit = ViewerInputState::modifierBit(hid);
    const Batches expected{{PSCViewerWire::key(hid, true, bit).value()}, {PSCViewerWire::key(hid, false, 0).value()}};
    EXPECT_TRUE(QTest::qWaitFor([&] { return sent.size() >= 2; })) << hid;
    EXPECT_EQ(sent, expected) << "usage " << hid;
  }
}

TEST_F(RemoteInputXvfbTest, AMiddleClickOnThePictureIsButtonThreeThere) {
  const QPoint centre = view->mapToGlobal(QPoint(500, 250));
  ASSERT_TRUE(input->post(X11InputAction::motion(centre.x(), centre.y())));
  ASSERT_TRUE(input->post(X11InputAction::button(2, true)));
  ASSERT_TRUE(input->post(X11InputAction::button(2, false)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() >= 3; }));
  EXPECT_EQ(sent, (Batches{{PSCViewerWire::mouse(960, 540, true).value()},
                           {PSCViewerWire::button(3, true, 960, 540).value()},
                           {PSCViewerWire::button(3, false, 960, 540).value()}}));
}

// A typing tool (xdotool, an on-screen keyboard) puts each character the layout lacks on a spare
// key code for the moment it types it; such a key has no usage, and only its text can cross.
TEST_F(RemoteInputXvfbTest, CharactersATypingToolPutsOnSpareKeyCodesArriveAsCommittedText) {
  ASSERT_GT(input->spareKeyCodes(), 0u);
  view->setTextCommitSupported(true);
  const std::u32string typed = U"안녕 하세요";
  for (char32_t character : typed) {
    sent.clear();
    ASSERT_TRUE(input->post(X11InputAction::typing(std::u32string(1, character), true)));
    ASSERT_TRUE(input->post(X11InputAction::typing(std::u32string(1, character), false)));
    const std::string utf8 = QString::fromUcs4(&character, 1).toStdString();
    const Batches expected{{PSCViewerWire::committedText(utf8).value()}};
    EXPECT_TRUE(QTest::qWaitFor([&] { return sent == expected; }, 3000))
        << "U+" << std::hex << static_cast<std::uint32_t>(character) << ": " << sent.size() << " batches";
  }

  // A host without committed text gets nothing for them, as before; a space still goes as a key.
  view->setTextCommitSupported(false);
  sent.clear();
  ASSERT_TRUE(input->post(X11InputAction::typing(U"요", true)));
  ASSERT_TRUE(input->post(X11InputAction::typing(U"요", false)));
  const auto space = MacViewerKeyboard::xKeyCode(44);
  ASSERT_TRUE(space);
  ASSERT_TRUE(input->post(X11InputAction::key(*space, true)));
  ASSERT_TRUE(input->post(X11InputAction::key(*space, false)));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sent.size() >= 2; }));
  EXPECT_EQ(sent, (Batches{{PSCViewerWire::key(44, true, 0).value()}, {PSCViewerWire::key(44, false, 0).value()}}));
}

}  // namespace
}  // namespace velmora
