/*
 * Checks a registration lease, which lets one holder at a time claim a directory through a marker
 * file inside it. The fixture gives each test a private temporary directory and an open descriptor
 * for it; the tests hand that descriptor to tryAcquire and tamper with the marker by path. A
 * contended acquire yields a null lease inside a successful result, while a refused marker or
 * directory yields an error, so the tests look at both layers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Broadcast/AppleProcessRegistrationLease.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using Lease = AppleProcessRegistrationLease;
using LeaseError = AppleProcessRegistrationLeaseError;
namespace fs = std::filesystem;

struct LeaseTest : ::testing::Test {
  test::TempDirectory folder;  // mkdtemp: 0700, ours
  int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fs::path marker = folder / "velmora-registration.lock";
  // Runs before the members are destroyed, so the descriptor is closed before folder goes away.
  ~LeaseTest() override { ::close(directory); }
};

TEST_F(LeaseTest, OneHolderAtATime) {
  auto first = Lease::tryAcquire(directory).value();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isCurrent());
  EXPECT_EQ(Lease::tryAcquire(directory).value(), nullptr);
  first->release();
  // A repeated release must be harmless.
  first->release();
  EXPECT_FALSE(first->isCurrent());
  auto second = Lease::tryAcquire(directory).value();
  ASSERT_TRUE(second);
  // The marker stays for the next holder.
  second.reset();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(Lease::tryAcquire(directory).value());
}

TEST_F(LeaseTest, AnUnsafeMarkerOrDirectoryIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    LeaseError error;
  } cases[] = {
      {"mode 0644", [](const fs::path& m) { std::ofstream{m}; ::chmod(m.c_str(), 0644); }, LeaseError::unsafeMarker()},
      {"content", [](const fs::path& m) { std::ofstream{m} << "x"; ::chmod(m.c_str(), 0600); },
       LeaseError::unsafeMarker()},
      {"two links",
       [](const fs::path& m) {
         std::ofstream{m};
         ::chmod(m.c_str(), 0600);
         fs::create_hard_link(m, m.string() + ".other");
       },
       LeaseError::unsafeMarker()},
      {"a directory in its place", [](const fs::path& m) { fs::create_directory(m); }, LeaseError::system(EISDIR)},
      {"a symbolic link",
       [](const fs::path& m) {
         std::ofstream{m.string() + ".target"};
         ::chmod((m.string() + ".target").c_str(), 0600);
         fs::create_symlink(m.string() + ".target", m);
       },
       LeaseError::system(ELOOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(marker);
    auto lease = Lease::tryAcquire(directory);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), c.error) << lease.error().description();
    // A case may leave names beside the marker, such as .other or .target, so the folder is
    // emptied whole before the next one.
    for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
  }
  ::fchmod(directory, 0755);
  auto lease = Lease::tryAcquire(directory);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), LeaseError::unsafeDirectory());
  // A refused directory must be left without a marker.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LeaseTest, AReplacedMarkerEndsTheLeaseForGood) {
  auto lease = Lease::tryAcquire(directory).value();
  ASSERT_TRUE(lease);
  const fs::path aside = folder / "aside";
  fs::rename(marker, aside);
  std::ofstream{marker};
  ::chmod(marker.c_str(), 0600);
  EXPECT_FALSE(lease->isCurrent());
  // The original file is back under its own name, so a check of the path alone would pass; the
  // lease has to remember that it was lost.
  fs::remove(marker);
  fs::rename(aside, marker);
  EXPECT_FALSE(lease->isCurrent());
}

}  // namespace
}  // namespace velmora
