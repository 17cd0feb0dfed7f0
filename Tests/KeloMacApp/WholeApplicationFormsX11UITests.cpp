// The main window's small forms as a new user meets them in the whole application: the wake
// confirmation in the "···" popup, the alias sheet and the favourite form, each read where the
// real instance draws it.
#include <gtest/gtest.h>

#include <QRect>

#include "KeloMacApp/WholeApplicationSupport.hpp"

namespace velmora::whole {
namespace {

// A missing or non-numeric field reads as 0, so an absent rectangle comes out null.
// QRect::contains is false for a null rectangle, so the containment checks below then fail instead
// of passing by accident.
QRect rectOf(const QJsonObject& rect) {
  return {rect.value("x").toInt(), rect.value("y").toInt(), rect.value("width").toInt(), rect.value("height").toInt()};
}

std::string texts(const QJsonArray& array) {
  QStringList list;
  for (const auto& value : array) list.push_back(value.toString());
  return list.join(QStringLiteral(" | ")).toStdString();
}

// Both tests drive the running instances and share fitting as their layout check. It polls,
// records a failure itself when a label stays clipped, and hands back the window's rectangle for
// comparing a popup with the main window.
class WholeApplicationFormsTest : public WholeApplicationTest {
 protected:
  // The window holding `name`, on the screen and with every label given the room it needs; its
  // rectangle on the screen.
  std::optional<QRect> fitting(Instance& instance, const QString& name) {
    // Declared outside the lambda so the last reply outlives the wait; it supplies both the
    // failure text and the rectangle.
    QJsonObject reply;
    const bool fits = waitUntil(
        [&] {
          reply = instance.call({{"op", "layout"}, {"name", name}});
          // The ok test matters here because an error reply with no clipped list would read as an
          // empty one.
          return reply.value("ok").toBool() && reply.value("visible").toBool() &&
                 reply.value("clipped").toArray().isEmpty();
        },
        5s);
    EXPECT_TRUE(fits) << name.toStdString() << ": clipped " << texts(reply.value("clipped").toArray()) << " "
                      << reply.value("error").toString().toStdString();
    // A clipped or hidden window has already failed the check above but still yields its
    // rectangle, so the caller can go on. An empty result means the last reply was not ok, and an
    // ASSERT on it stops the test.
    if (!reply.value("ok").toBool()) return std::nullopt;
    return rectOf(reply.value("window").toObject());
  }
};

TEST_F(WholeApplicationFormsTest, TheWakeConfirmationAndTheAliasSheetShowEveryLineInsideTheMainWindow) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode);
  ASSERT_TRUE(registeredCode(*viewer_));
  // Measured before the popup opens, through a button of the main window, to give the bounds that
  // both states of the popup are held to.
  const auto main = fitting(*viewer_, QStringLiteral("kelo-peer-more"));
  ASSERT_TRUE(main);

  // The "···" popup with the wake confirmation for the typed code.
  ASSERT_TRUE(viewer_->call({{"op", "type"}, {"name", "kelo-peer-target"}, {"text", *hostCode}}).value("ok").toBool());
  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-peer-more")));
  ASSERT_TRUE(waitUntil([&] { return viewer_->shownText(QStringLiteral("gateway-wake-request")).has_value(); }, 10s));
  const auto closed = fitting(*viewer_, QStringLiteral("kelo-peer-more-panel"));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(main->contains(*closed)) << "the popup runs past the main window";
  // The click is retried until the instance accepts it, since the button can still be disabled
  // when its text first shows.
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("gateway-wake-request")); }, 10s))
      << "the wake request stays disabled";
  ASSERT_TRUE(waitUntil([&] { return viewer_->shownText(QStringLiteral("gateway-wake-confirmation")).has_value(); }, 10s));
  // The popup is measured again because the confirmation is now showing in it: a rectangle taken
  // before that says nothing about its size now.
  const auto confirming = fitting(*viewer_, QStringLiteral("gateway-wake-confirmation"));
  ASSERT_TRUE(confirming);
  EXPECT_TRUE(main->contains(*confirming)) << "the popup runs past the main window";
  EXPECT_TRUE(viewer_->screenshot("whole-application-main-wake-confirmation.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("gateway-wake-cancel")));
  // Cancelling must bring back a popup whose labels still have their room.
  ASSERT_TRUE(fitting(*viewer_, QStringLiteral("kelo-peer-more-panel")));
  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-peer-more")));

  // The alias sheet, its form opened.
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("host-alias-register")); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("own-alias-disclosure")); }, 10s));
  EXPECT_TRUE(fitting(*viewer_, QStringLiteral("kelo-alias-sheet")));
  EXPECT_TRUE(viewer_->screenshot("whole-application-main-alias-sheet.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-alias-sheet-close")));

  quitBothLeavingNothing({});
}

// The code is typed with its spaces and the list is then searched under the plain code, so typing
// 123 456 789 must give a row named for 123456789.
TEST_F(WholeApplicationFormsTest, AFavouriteIsAddedByTheCodeAsTheApplicationShowsIt) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode);
  ASSERT_TRUE(registeredCode(*viewer_));
  // The grouped form the main window shows, "123 456 789".
  const QString shown = hostCode->left(3) + u' ' + hostCode->mid(3, 3) + u' ' + hostCode->mid(6);

  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-nav-2")));
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("saved-device-add")); }, 10s));
  ASSERT_TRUE(waitUntil([&] { return viewer_->shownText(QStringLiteral("saved-device-editor-code")).has_value(); }, 10s));
  ASSERT_TRUE(viewer_->call({{"op", "type"}, {"name", "saved-device-editor-code"}, {"text", shown}}).value("ok").toBool());
  ASSERT_TRUE(viewer_->call({{"op", "type"}, {"name", "saved-device-editor-label"}, {"text", QStringLiteral("사무실")}, {"commit", true}})
                  .value("ok")
                  .toBool());
  EXPECT_TRUE(fitting(*viewer_, QStringLiteral("saved-device-editor")));
  EXPECT_TRUE(viewer_->screenshot("whole-application-main-favourite-form.png"));
  ASSERT_TRUE(viewer_->click(QStringLiteral("saved-device-editor-save")));
  // The code field going away is taken as acceptance; if it stays, the editor's own message is
  // printed as the reason.
  EXPECT_TRUE(waitUntil([&] { return !viewer_->shownText(QStringLiteral("saved-device-editor-code")); }, 10s))
      << "refused: " << viewer_->shownText(QStringLiteral("saved-device-editor-message")).value_or("").toStdString();
  EXPECT_TRUE(waitUntil(
      [&] { return viewer_->shownText(QStringLiteral("saved-device-row-") + *hostCode).has_value(); }, 10s))
      << "the favourite is not listed";
  EXPECT_TRUE(viewer_->screenshot("whole-application-main-favourites.png"));

  quitBothLeavingNothing({});
}

}  // namespace
}  // namespace velmora::whole
