/*
 * Checks that a posted file activity waits for the main queue, reaches observers of the
 * notification name unchanged, and is described without its file name.
 */
#include <gtest/gtest.h>

#include <any>

#include "KeloMacCore/Files/PSCHostFileActivity.hpp"
#include "KeloMacCore/Platform/NotificationCenter.hpp"
#include "Support/PumpMainQueue.hpp"

namespace velmora {
namespace {

TEST(PSCHostFileActivityTest, PostedOnTheMainQueueUnderItsNameAndDescribedWithoutTheFileName) {
  PumpMainQueue main;
  std::vector<PSCHostFileActivity> seen;
  auto& center = NotificationCenter::defaultCenter();
  const auto token = center.addObserver(std::string(keloHostFileActivity), [&](const std::any& object) {
    EXPECT_TRUE(main.isCurrent());
    seen.push_back(std::any_cast<PSCHostFileActivity>(object));
  });
  // The file name is recognisable so that its absence from the description means something; the
  // observer still receives it, because the whole activity is compared.
  const PSCHostFileActivity activity{true, "secret-report.pdf", 5, 10, false, false};
  auto post = hostFileActivityPoster(main);
  post(activity);
  EXPECT_TRUE(seen.empty());  // not on the poster's thread
  // Only pumping runs the queued post, so the observer must stay registered until after this call.
  main.pump();
  center.removeObserver(token);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.front(), activity);
  EXPECT_EQ(keloHostFileActivity, "Velmora.hostFileActivity");
  EXPECT_EQ(activity.description(),
            "PSCHostFileActivity(receiving: true, name: <file name>, done: 5, total: 10, finished: false, failed: "
            "false)");
}

}  // namespace
}  // namespace velmora
