#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "KeloAppleUI/WindowContentFit.hpp"
#include "Support/Qt/QtTestApplication.hpp"

namespace velmora {
namespace {

constexpr const char* kLine =
    "서버가 대상 LAN의 주변 장치에 요청합니다. BIOS·전원·네트워크 설정이 필요하며 전원 켜짐이나 연결 성공을 "
    "보장하지 않습니다.";

QLabel* wrapped(QWidget& window) {
  auto* label = new QLabel(QString::fromUtf8(kLine), &window);
  label->setWordWrap(true);
  window.layout()->addWidget(label);
  return label;
}

bool fits(const QLabel& label) { return label.height() >= label.heightForWidth(label.width()); }

// A line that appears after the window was sized gets its room, and the window gives it back when
// the line goes; the placement runs after every fit.
TEST(WindowContentFit, TheWindowFollowsWrappedLinesThatComeAndGo) {
  testing::qtTestApplication();
  QWidget window;
  new QVBoxLayout(&window);
  window.setFixedWidth(240);
  wrapped(window);
  auto* later = wrapped(window);
  later->hide();
  int placed = 0;
  new WindowContentFit(window, [&] { ++placed; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return placed > 0; }));
  const int alone = window.height();

  later->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fits(*later) && window.height() > alone; }))
      << later->height() << " of " << later->heightForWidth(later->width());
  const int grown = placed;

  later->hide();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.height() == alone; })) << window.height() << " vs " << alone;
  EXPECT_GT(placed, grown);
}

}  // namespace
}  // namespace velmora
