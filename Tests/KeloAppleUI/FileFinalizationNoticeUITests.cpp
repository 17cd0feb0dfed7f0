// The record of unconfirmed transfers on the diagnostics page: hidden while empty, one row per
// record with its paths, the note once older ones were dropped, and dismissing that changes
// nothing but the list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "KeloAppleModels/FileFinalizationHistory.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleUI/FileFinalizationNotice.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora {
namespace {

PSCFileTreeFinalization record(std::uint8_t id, PSCFileTreeFinalization::Status status,
                               PSCFileTreeFinalization::Location location) {
  // The one id value fills the whole UUID, so records made with different ids are distinct entries
  // in the history.
  UUID::Storage bytes{};
  bytes.fill(id);
  PSCFileTreeFinalization r;
  r.id = UUID(bytes);
  r.sessionID = 77;
  r.stagePath = "/srv/share/.velmora-tree-x.part";
  r.finalPath = "/srv/share/프로젝트";
  r.verifiedFiles = 2;
  r.location = location;
  r.status = status;
  return r;
}

QStringList texts(const QWidget& widget) {
  QStringList all;
  for (const auto* label : widget.findChildren<QLabel*>()) {
    // isVisibleTo asks about visibility relative to the given widget, so labels hidden inside it
    // are skipped even though findChildren still returns them.
    if (label->isVisibleTo(&widget)) all.push_back(label->text());
  }
  return all;
}

TEST(FileFinalizationNotice, ShowsEachUnconfirmedRecordUntilDismissed) {
  testing::modelTestApplication();
  FileFinalizationHistory history;
  QWidget page;
  page.setPalette(Win::darkPalette());
  page.setAutoFillBackground(true);
  // The page owns the notice as its Qt child. The history is declared before the page, so it is
  // destroyed after the notice that refers to it.
  auto* notice = new FileFinalizationNotice(history, &page);
  page.resize(560, 520);
  notice->resize(560, 520);
  // isVisible is false under an unshown parent, so the page must be shown first for the next check
  // to say anything about the notice itself.
  page.show();
  EXPECT_FALSE(notice->isVisible()) << "nothing while the history is empty";

  const SavedDeviceAddress peer{{"gw.example", 17984}, "123456789"};
  history.observe(record(1, PSCFileTreeFinalization::Status::incomplete, PSCFileTreeFinalization::Location::remote),
                  peer, 77);
  history.observe(record(2, PSCFileTreeFinalization::Status::stopped, PSCFileTreeFinalization::Location::local),
                  peer, 77);
  EXPECT_TRUE(notice->isVisible());
  const auto shown = texts(*notice);
  EXPECT_TRUE(shown.contains("파일·폴더 반영 기록"));
  EXPECT_TRUE(shown.contains("상대 123456789 · gw.example:17984 · 이전 세션 77"));
  EXPECT_TRUE(shown.contains("상대 기기의 저장 경로"));
  EXPECT_TRUE(shown.contains("이 기기의 저장 경로"));
  // Two rows are present but the sentence occurs once, so it belongs to just one of them and is
  // not a general caption.
  EXPECT_EQ(shown.count("최종 반영을 시작하지 않은 미완료 항목입니다. 임시 후보를 직접 확인하세요."), 1);
  EXPECT_TRUE(shown.contains("최종 후보 · /srv/share/프로젝트"));
  EXPECT_FALSE(shown.contains("오래된 안내 일부는 메모리 한도로 제외됐습니다."));
  // Lets pending layout and paint events run before the page is grabbed.
  QApplication::processEvents();
  page.grab().save(QString::fromStdString(testing::screenshotPath("file-finalization-notice.png").string()));

  // Collects the buttons afresh on each call, so no pointer to a row's button is kept across a
  // click that removes the row.
  auto dismissButtons = [&] {
    QList<QPushButton*> shownButtons;
    for (auto* button : notice->findChildren<QPushButton*>()) {
      if (button->isVisibleTo(notice)) shownButtons.push_back(button);
    }
    return shownButtons;
  };
  // ASSERT rather than EXPECT, since front() on an empty list would be invalid.
  ASSERT_EQ(dismissButtons().size(), 2);
  // click() emits its signal directly, so the history can be checked on the next line without
  // running the event loop.
  dismissButtons().front()->click();
  EXPECT_EQ(history.items().size(), 1u);
  ASSERT_EQ(dismissButtons().size(), 1);
  dismissButtons().front()->click();
  EXPECT_FALSE(notice->isVisible()) << "dismissing the only item hides the notice";
}

}  // namespace
}  // namespace velmora
