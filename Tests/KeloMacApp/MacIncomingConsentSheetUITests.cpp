// The detailed consent form for a pending request: every right starts off, input only where the
// display takes it, one folder read-only unless writing is ticked, answers only for the request
// still pending.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "KeloAppleModels/AppleSessionLifecycle.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/IncomingTestSupport.hpp"
#include "KeloMacApp/MacIncomingConsentSheet.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using testing::child;
using testing::Hosting;
using testing::text;

// The form over a request, with a folder panel the test answers.
struct ConsentHarness {
  ConsentHarness() {
    code = testing::agreeWithViewer(prompt.sessionID);
    h.incoming(KeloIncomingState::awaitingApproval(prompt));
    sheet = std::make_unique<MacIncomingApprovalView>(
        *h.model, MacIncomingApprovalView::Options{
                      h.injectionCheck(),
                      [this](QWidget*, std::function<void(std::optional<QString>)> done) { panels.push_back(std::move(done)); },
                      h.clock()});
    sheet->show();
    EXPECT_TRUE(::velmora::testing::pumpUntil([&] { return sheet->inputProbe().checked(); }));
    h.flush();
  }
  QCheckBox* toggle(const char* name) { return child<QCheckBox>(*sheet, name); }
  void chooseFolder(const QString& folder) {
    sheet->chooseFolder();
    ASSERT_FALSE(panels.empty());
    auto done = std::move(panels.back());
    panels.pop_back();
    done(folder);
  }

  ~ConsentHarness() { SessionE2EStore::shared().forget(prompt.sessionID, true); }

  Hosting h;
  KeloIncomingPrompt prompt = Hosting::prompt(9301);
  std::string code;
  test::TempDirectory temp;
  std::vector<std::function<void(std::optional<QString>)>> panels;
  std::unique_ptr<MacIncomingApprovalView> sheet;
};

TEST(MacIncomingConsentSheet, EveryRightStartsOffAndApprovalCarriesOnlyWhatWasChosen) {
  ConsentHarness c;
  EXPECT_FALSE(c.toggle("incoming-input-consent")->isChecked());
  EXPECT_FALSE(c.toggle("incoming-clipboard-consent")->isChecked());
  EXPECT_FALSE(c.toggle("incoming-files-write")->isEnabled()) << "no folder, nothing to write to";
  EXPECT_EQ(text(*c.sheet, "incoming-files-name"), "허용하지 않음");
  EXPECT_EQ(text(*c.sheet, "consent-viewer"), "접속번호 123456789");
  EXPECT_EQ(text(*c.sheet, "consent-security-code").toStdString(), c.code);
  testing::saveScreenshot(*c.sheet, "incoming-consent.png");

  // Writing ticked for one folder does not carry over to the next one chosen.
  const QString first = QString::fromStdString((c.temp.path() / "").string()) + "first";
  const QString second = QString::fromStdString((c.temp.path() / "").string()) + "second";
  c.chooseFolder(first);
  c.toggle("incoming-files-write")->click();
  EXPECT_TRUE(c.sheet->allowFileWrite());
  c.chooseFolder(second);
  EXPECT_FALSE(c.sheet->allowFileWrite());
  EXPECT_EQ(text(*c.sheet, "incoming-files-name"), "second");
  c.toggle("incoming-files-write")->click();
  c.toggle("incoming-input-consent")->click();
  c.toggle("incoming-clipboard-consent")->click();
  testing::saveScreenshot(*c.sheet, "incoming-consent-chosen.png");

  QTest::mouseClick(child(*c.sheet, "incoming-approve"), Qt::LeftButton);
  ASSERT_EQ(c.h.engine->approvals.size(), 1u);
  EXPECT_EQ(c.h.engine->approvals[0].first, c.prompt.id);
  EXPECT_TRUE(c.h.engine->approvals[0].second);
  ASSERT_TRUE(c.h.engine->approvedFiles[0].has_value());
  EXPECT_EQ(c.h.engine->approvedFiles[0]->folder().filename(), "second");
  EXPECT_TRUE(c.h.engine->approvedFiles[0]->writable());
  EXPECT_TRUE(c.h.engine->clipboardSelections[0].has_value());

  // Deselecting clears the folder and writing; the next approval carries no folder.
  QTest::mouseClick(child(*c.sheet, "incoming-files-clear"), Qt::LeftButton);
  EXPECT_FALSE(c.sheet->selectedFolder().has_value());
  EXPECT_FALSE(c.sheet->allowFileWrite());
  EXPECT_FALSE(c.toggle("incoming-files-write")->isEnabled());
  c.sheet->approve();
  ASSERT_EQ(c.h.engine->approvedFiles.size(), 2u);
  EXPECT_FALSE(c.h.engine->approvedFiles[1].has_value());

  // A new request starts with every right off again.
  c.h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(9303)));
  EXPECT_FALSE(c.sheet->allowInput());
  EXPECT_FALSE(c.sheet->allowClipboard());
  EXPECT_FALSE(c.toggle("incoming-clipboard-consent")->isChecked());
  EXPECT_FALSE(c.sheet->selectedFolder().has_value());
}

TEST(MacIncomingConsentSheet, WithoutInjectionInputCannotBeGrantedAndALostPermissionStopsTheApproval) {
  ConsentHarness c;
  c.h.injection = false;
  // The user's own check, as the permission row's button asks for it.
  const auto check = [&] { static_cast<QAbstractButton*>(child(*c.sheet, "consent-permission-check"))->click(); };
  check();
  ASSERT_TRUE(testing::pumpUntil([&] { return !c.toggle("incoming-input-consent")->isEnabled(); }));
  EXPECT_TRUE(text(*c.sheet, "consent-permission").contains("XTEST")) << "says what the display lacks";
  EXPECT_EQ(static_cast<QAbstractButton*>(child(*c.sheet, "consent-permission-check"))->text(), "다시 확인");
  EXPECT_TRUE(child(*c.sheet, "consent-permission-check")->isEnabled());

  // Input was chosen while the display took it, then the display stopped taking it.
  c.h.injection = true;
  check();
  ASSERT_TRUE(testing::pumpUntil([&] { return c.toggle("incoming-input-consent")->isEnabled(); }));
  c.toggle("incoming-input-consent")->click();
  ASSERT_TRUE(c.sheet->allowInput());
  // Taken away while the user was elsewhere: coming back turns input off without a press.
  c.h.injection = false;
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  ASSERT_TRUE(testing::pumpUntil([&] { return !c.sheet->allowInput(); }));
  c.sheet->approve();
  ASSERT_EQ(c.h.engine->approvals.size(), 1u);
  EXPECT_FALSE(c.h.engine->approvals[0].second) << "approved for viewing only";
}

TEST(MacIncomingConsentSheet, TheClipboardCannotBeChosenWhileTheUserIsAway) {
  ConsentHarness c;
  c.toggle("incoming-clipboard-consent")->click();
  ASSERT_TRUE(c.sheet->allowClipboard());
  c.h.model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
  c.h.flush();
  EXPECT_FALSE(c.toggle("incoming-clipboard-consent")->isEnabled());
  EXPECT_FALSE(c.sheet->allowClipboard()) << "the model would drop the whole approval";
  c.sheet->approve();
  ASSERT_EQ(c.h.engine->approvals.size(), 1u) << "viewing is still approved";
  EXPECT_FALSE(c.h.engine->clipboardSelections[0].has_value());
}

TEST(MacIncomingConsentSheet, AnswersBelongToTheRequestStillPending) {
  ConsentHarness c;
  c.sheet->chooseFolder();
  ASSERT_EQ(c.panels.size(), 1u);
  EXPECT_TRUE(c.sheet->folderPanelOpen());
  EXPECT_FALSE(child(*c.sheet, "incoming-files-choose")->isEnabled()) << "one panel at a time";

  // Another request takes the place of the first while its panel is open: the late answer is dropped.
  const auto next = Hosting::prompt(9302);
  c.h.incoming(KeloIncomingState::awaitingApproval(next));
  EXPECT_FALSE(c.sheet->folderPanelOpen());
  c.panels[0](QStringLiteral("/tmp"));
  EXPECT_FALSE(c.sheet->selectedFolder().has_value());
  EXPECT_EQ(text(*c.sheet, "incoming-files-name"), "허용하지 않음");

  QTest::mouseClick(child(*c.sheet, "incoming-reject"), Qt::LeftButton);
  ASSERT_EQ(c.h.engine->rejections.size(), 1u);
  EXPECT_EQ(c.h.engine->rejections[0], next.id);

  // The request ends: the form closes, and approving afterwards sends nothing.
  c.h.incoming(KeloIncomingState::ended(KeloIncomingFailure::rejected));
  EXPECT_FALSE(c.sheet->isVisible());
  c.sheet->approve();
  EXPECT_TRUE(c.h.engine->approvals.empty());
}

TEST(MacIncomingConsentSheet, CountsDownTheRequestsPeriodAndItsFolderChooserLeavesWithTheRequest) {
  // However the request ends: its period ran out, or it made way for a proven password request.
  for (const auto ending : {KeloIncomingFailure::approvalTimeout, KeloIncomingFailure::rejected}) {
    Hosting h;
    h.incoming(KeloIncomingState::awaitingApproval(Hosting::prompt(9304)));
    // The desktop's own folder dialog, as the application opens it.
    MacIncomingApprovalView sheet(*h.model, {h.injectionCheck(), {}, h.clock()});
    sheet.show();
    EXPECT_TRUE(sheet.windowFlags() & Qt::WindowStaysOnTopHint) << "above the approval window it opened from";
    h.at(0.4);
    sheet.tick();
    EXPECT_EQ(text(sheet, "consent-countdown"), "남은 승인 시간 29초");
    h.at(31);
    sheet.tick();
    EXPECT_EQ(text(sheet, "consent-countdown"), "남은 승인 시간 0초");
    if (ending == KeloIncomingFailure::approvalTimeout) testing::saveScreenshot(sheet, "incoming-consent-countdown.png");

    sheet.chooseFolder();
    // Closing deletes the chooser, perhaps while the request's end is still being handed on.
    QPointer<QWidget> chooser;
    ASSERT_TRUE(testing::pumpUntil([&] {
      for (auto* window : QApplication::topLevelWidgets())
        if (window->parentWidget() == &sheet && window->isVisible()) chooser = window;
      return !chooser.isNull();
    })) << "no folder chooser";
    h.incoming(KeloIncomingState::ended(ending));
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_TRUE(chooser.isNull() || !chooser->isVisible()) << "the chooser outlived its request";
    EXPECT_FALSE(sheet.folderPanelOpen());
  }
}

TEST(MacIncomingConsentSheet, AFormTallerThanTheScreenScrollsAndItsButtonsStayReachable) {
  ConsentHarness c;
  auto* scroll = child<QScrollArea>(*c.sheet, "consent-scroll");
  ASSERT_NE(scroll, nullptr);
  const QRect room = c.sheet->screen()->availableGeometry();
  auto* form = scroll->widget();
  ASSERT_GT(form->heightForWidth(form->width()) + WinTitleBar::kHeight, room.height())
      << "this screen is tall enough: nothing to show";
  EXPECT_LE(c.sheet->frameGeometry().height(), room.height()) << "the window stays on the screen";
  EXPECT_TRUE(room.contains(c.sheet->frameGeometry()));
  ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_GE(scroll->viewport()->width(), MacIncomingApprovalView::kWidth) << "the scroll bar covers none of the form";

  // The decision buttons at the bottom come into view by scrolling.
  QWidget* approve = child(*c.sheet, "incoming-approve");
  const auto inView = [&] {
    const QRect shown(approve->mapTo(scroll->viewport(), QPoint(0, 0)), approve->size());
    return scroll->viewport()->rect().contains(shown);
  };
  EXPECT_FALSE(inView());
  scroll->ensureWidgetVisible(approve);
  EXPECT_TRUE(inView());
  testing::saveScreenshot(*c.sheet, "incoming-consent-scrolled.png");
  QTest::mouseClick(approve, Qt::LeftButton);
  EXPECT_EQ(c.h.engine->approvals.size(), 1u);
}

}  // namespace
}  // namespace velmora
