/*
 * Checks that a post reaches the observers registered under its name, in the order they were
 * added, until their token is removed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeloMacCore/Platform/NotificationCenter.hpp"

namespace velmora {
namespace {

TEST(NotificationCenter, DeliversByNameUntilRemovedEvenWhenAnObserverRemovesItself) {
  NotificationCenter center;
  std::vector<std::string> seen;
  auto a = center.addObserver("Velmora.hostFileActivity", [&](const std::any& object) {
    seen.push_back("a:" + std::any_cast<std::string>(object));
  });
  // Declared before registration because the callback captures it by reference; by the first post
  // it holds the token that addObserver returned.
  NotificationCenter::Token self = 0;
  self = center.addObserver("Velmora.hostFileActivity", [&](const std::any&) {
    seen.push_back("once");
    center.removeObserver(self);
  });
  center.addObserver("other", [&](const std::any&) { seen.push_back("other"); });

  center.post("Velmora.hostFileActivity", std::string("1"));
  center.post("Velmora.hostFileActivity", std::string("2"));
  center.removeObserver(a);
  center.post("Velmora.hostFileActivity", std::string("3"));

  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "once", "a:2"}));
}

}  // namespace
}  // namespace velmora
