// The whole application's viewer window as its user meets it between the approval and the live
// picture: two instances of the real application on their own displays, driven by object name
// over the automation channel.
#include <gtest/gtest.h>

#include "KeloMacApp/WholeApplicationSupport.hpp"

namespace velmora::whole {
namespace {

class WholeApplicationViewerTest : public WholeApplicationTest {};

// The code the host's user is asked to compare is drawn in the viewer window from the moment its
// connection is made, whatever page that moment falls on.
TEST_F(WholeApplicationViewerTest, TheViewerWindowShowsTheSecurityCodeTheHostsApprovalWindowShows) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode);
  ASSERT_TRUE(registeredCode(*viewer_));
  for (const char* label : {"viewer-security-code", "remote-security-code"})
    ASSERT_TRUE(viewer_->call({{"op", "watch"}, {"name", label}}).value("ok").toBool());
  startConnect(*hostCode);
  std::optional<QString> hostSecurity;
  ASSERT_TRUE(waitUntil(
      [&] {
        hostSecurity = host_->shownText(QStringLiteral("incoming-security-code"));
        return hostSecurity && digits(*hostSecurity).size() == 6;
      },
      30s))
      << "no code in the host's approval window";
  EXPECT_TRUE(host_->screenshot("whole-application-viewer-test-host-approval.png"));
  ASSERT_TRUE(host_->click(QStringLiteral("incoming-approve")));
  ASSERT_TRUE(waitForLiveSession()) << "the viewer window did not present the host's screen";
  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-test-live.png"));

  const auto painted = [&](const char* label) {
    QStringList texts;
    for (const auto& text : viewer_->call({{"op", "painted"}, {"name", label}}).value("texts").toArray())
      texts.push_back(text.toString());
    return texts;
  };
  const QStringList footer = painted("viewer-security-code");
  EXPECT_TRUE(footer.contains(QStringLiteral("보안 코드 ") + digits(*hostSecurity)))
      << "the footer showed: " << footer.join(QStringLiteral(" | ")).toStdString();
  quitBothLeavingNothing({});
}

}  // namespace
}  // namespace velmora::whole
