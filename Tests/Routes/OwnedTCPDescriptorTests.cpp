#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KeloMacCore/Routes/OwnedTCPDescriptor.hpp"

namespace velmora {
namespace {

// A socket pair: closing one end shows on the other as end of stream, which proves the close
// without touching a descriptor number the kernel may already have handed out again.
struct Pair {
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends); }
  ~Pair() { ::close(ends[1]); }
  bool ownedEndClosed() const {
    char byte;
    return ::recv(ends[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int ends[2];
};

TEST(OwnedTCPDescriptor, ClosesOnceAfterTheOwnerAndEveryWatcherLetGo) {
  Pair pair;
  int closes = 0;
  {
    OwnedTCPDescriptor descriptor(pair.ends[0]);
    descriptor.setBeforeClose([&] { ++closes; });
    descriptor.watch();
    descriptor.watch();
    descriptor.letGo();
    EXPECT_FALSE(descriptor.closed());
    descriptor.unwatch();
    EXPECT_FALSE(descriptor.closed());
    EXPECT_FALSE(pair.ownedEndClosed());
    descriptor.unwatch();
    EXPECT_TRUE(descriptor.closed());
    EXPECT_TRUE(pair.ownedEndClosed());
    descriptor.unwatch();
    descriptor.letGo();
  }
  EXPECT_EQ(closes, 1);
}

TEST(OwnedTCPDescriptor, ADescriptorReleasedWhileOpenClosesThen) {
  Pair pair;
  {
    OwnedTCPDescriptor descriptor(pair.ends[0]);
    descriptor.watch();
    EXPECT_FALSE(pair.ownedEndClosed());
  }
  EXPECT_TRUE(pair.ownedEndClosed());
}

}  // namespace
}  // namespace velmora
