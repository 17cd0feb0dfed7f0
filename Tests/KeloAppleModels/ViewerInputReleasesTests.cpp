/*
 * Checks a registry of owners and their release callbacks, tied to one generation number at a
 * time. Owners register under the current generation, releaseAll() with that number calls each
 * live one and forgets them, and rebind() moves to another generation and drops whoever was
 * registered. The harder cases call back into the registry from inside a release, while a pass is
 * still running.
 */
#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "KeloAppleModels/ViewerInputReleases.hpp"

namespace velmora {
namespace {

// Each owner notes its own name when it is asked to let go.
struct Owners {
  // Each object has its own allocation, so a test can destroy one owner while raw pointers to the
  // others stay valid as the vector grows.
  std::vector<std::unique_ptr<QObject>> objects;
  std::vector<int> released;

  QObject* make() {
    objects.push_back(std::make_unique<QObject>());
    return objects.back().get();
  }
  ViewerInputReleases::Release noting(int name) {
    return [this, name](QObject&) { released.push_back(name); };
  }
};

TEST(ViewerInputReleases, EightLiveOwnersAtMostAndAGoneOneMakesRoom) {
  ViewerInputReleases releases;
  Owners owners;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(releases.registerOwner(owners.make(), 0, owners.noting(i))) << i;
  QObject* ninth = owners.make();
  EXPECT_FALSE(releases.registerOwner(ninth, 0, owners.noting(8)));
  // A known owner may always register again; its newest release is the one called.
  EXPECT_TRUE(releases.registerOwner(owners.objects[0].get(), 0, owners.noting(100)));

  // The owner is destroyed without telling the registry, which must still free its place. Owner 8
  // then gets in, 3 is never called, and 0 answers with 100 from its second registration.
  owners.objects[3].reset();
  EXPECT_TRUE(releases.registerOwner(ninth, 0, owners.noting(8)));
  releases.releaseAll(0);
  // Sorted because the order of the calls is not part of what is checked.
  std::sort(owners.released.begin(), owners.released.end());
  EXPECT_EQ(owners.released, (std::vector<int>{1, 2, 4, 5, 6, 7, 8, 100}));
  EXPECT_EQ(releases.size(), 0u);

  // Released once: a second pass calls nobody.
  owners.released.clear();
  releases.releaseAll(0);
  EXPECT_TRUE(owners.released.empty());
}

TEST(ViewerInputReleases, OtherGenerationsAndPassesUnderWayAreRefused) {
  ViewerInputReleases releases;
  Owners owners;
  releases.rebind(5);
  EXPECT_FALSE(releases.registerOwner(owners.make(), 4, owners.noting(0)));
  EXPECT_FALSE(releases.registerOwner(nullptr, 5, owners.noting(0)));
  EXPECT_FALSE(releases.registerOwner(owners.make(), 5, nullptr));

  QObject* first = owners.make();
  QObject* late = owners.make();
  // Starts as true, so the later check passes only if the callback ran and was refused.
  bool lateAccepted = true;
  ASSERT_TRUE(releases.registerOwner(first, 5, [&](QObject&) {
    owners.released.push_back(1);
    lateAccepted = releases.registerOwner(late, 5, owners.noting(2));
    releases.releaseAll(5);  // nested: ignored
  }));
  releases.releaseAll(4);  // another generation: nothing
  EXPECT_TRUE(owners.released.empty());
  releases.releaseAll(5);
  EXPECT_EQ(owners.released, std::vector<int>{1});
  EXPECT_FALSE(lateAccepted);
  EXPECT_EQ(releases.size(), 0u);
}

TEST(ViewerInputReleases, AReleaseThatStartsANewGenerationEndsThePass) {
  ViewerInputReleases releases;
  Owners owners;
  std::array<QObject*, 3> objects{owners.make(), owners.make(), owners.make()};
  int called = 0;
  // All three are registered under 0, but the first release moves to generation 1, so the other
  // two must not be called.
  for (QObject* object : objects) {
    ASSERT_TRUE(releases.registerOwner(object, 0, [&](QObject&) {
      ++called;
      releases.rebind(1);
    }));
  }
  releases.releaseAll(0);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(releases.generation(), 1u);
  // The new generation takes owners again.
  EXPECT_TRUE(releases.registerOwner(objects[1], 1, owners.noting(1)));
}

TEST(ViewerInputReleases, RebindingForgetsTheOwnersOfTheOldGeneration) {
  ViewerInputReleases releases;
  Owners owners;
  ASSERT_TRUE(releases.registerOwner(owners.make(), 0, owners.noting(0)));
  releases.rebind(1);
  releases.releaseAll(1);
  EXPECT_TRUE(owners.released.empty());
}

}  // namespace
}  // namespace velmora
