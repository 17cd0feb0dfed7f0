/*
 * Checks screen reading against a virtual X server: a test client paints colours or defines
 * monitors, and the code under test reads them back over its own connection. The fixture shares
 * one 1920x1080 server across its tests but opens a new client and connection for each, so tests
 * that sample pixels paint them first. Grabs go through shared memory or GetImage, and both must
 * return the same pixels. Monitor sorting is tested with no server, and a server lacking shared
 * memory has a test of its own.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Platform/X11Connection.hpp"
#include "KeloMacCore/Platform/X11Permissions.hpp"
#include "KeloMacCore/Platform/X11ScreenGrabber.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using testing::X11TestClient;
using testing::XvfbServer;

// Colours as 0xRRGGBB in the order top left, top right, bottom left, bottom right, which
// expectQuadrants relies on.
constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

class X11ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The suite hooks are static and run outside any fixture object, so the server is held by a
    // raw static pointer that TearDownTestSuite deletes.
    server_ = XvfbServer::start(&error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Guards the dereference below in case the shared server did not start.
    ASSERT_NE(server_, nullptr);
    client_ = X11TestClient::connect(server_->display());
    ASSERT_NE(client_, nullptr);
    auto connection = X11Connection::open(server_->display());
    ASSERT_TRUE(connection);
    connection_ = *connection;
  }

  static XvfbServer* server_;
  std::unique_ptr<X11TestClient> client_;
  std::shared_ptr<X11Connection> connection_;
};
XvfbServer* X11ScreenTest::server_ = nullptr;

void expectQuadrants(const ScreenImage& image) {
  const int w = image.width();
  const int h = image.height();
  EXPECT_EQ(image.rgb(w / 4, h / 4), kQuadrants[0]);
  EXPECT_EQ(image.rgb(3 * w / 4, h / 4), kQuadrants[1]);
  EXPECT_EQ(image.rgb(w / 4, 3 * h / 4), kQuadrants[2]);
  EXPECT_EQ(image.rgb(3 * w / 4, 3 * h / 4), kQuadrants[3]);
  // Edges of the quadrants, where an off-by-one in stride or origin would show.
  EXPECT_EQ(image.rgb(0, 0), kQuadrants[0]);
  // At 1920x1080 this is pixel 959, 539, the last of the top left quadrant; column 960 and row 540
  // already belong to its neighbours.
  EXPECT_EQ(image.rgb(w / 2 - 1, h / 2 - 1), kQuadrants[0]);
  EXPECT_EQ(image.rgb(w / 2, 0), kQuadrants[1]);
  EXPECT_EQ(image.rgb(0, h / 2), kQuadrants[2]);
}

TEST_F(X11ScreenTest, ServerOffersTheExtensionsTheHostNeeds) {
  // The size the server takes when none is given. The full-screen grabs and the refused rectangles
  // below depend on these numbers.
  EXPECT_EQ(connection_->screenWidth(), 1920);
  EXPECT_EQ(connection_->screenHeight(), 1080);
  EXPECT_TRUE(connection_->hasSharedMemory());
  EXPECT_TRUE(connection_->hasRandR());
  EXPECT_TRUE(connection_->hasXFixes());
  EXPECT_TRUE(connection_->hasXTest());
  EXPECT_TRUE(connection_->hasDamage());
  EXPECT_TRUE(X11Permissions::screenCaptureAccess(server_->display()));
  EXPECT_TRUE(X11Permissions::accessibilityTrusted(server_->display()));
}

TEST(X11PermissionsTest, UnreachableDisplayGrantsNothing) {
  // No server is expected at this display number, so the connection fails and both checks answer
  // false.
  EXPECT_FALSE(X11Permissions::screenCaptureAccess(":4095"));
  EXPECT_FALSE(X11Permissions::accessibilityTrusted(":4095"));
  EXPECT_FALSE(X11Connection::open(":4095"));
}

TEST_F(X11ScreenTest, FourColourPatternReadsBackThroughSharedMemoryAndGetImage) {
  // The pointer sits at the far corner, away from every sampled pixel.
  client_->fillQuadrants(0, 0, 1920, 1080, kQuadrants);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shared memory" : "GetImage");
    auto grabber = X11ScreenGrabber::create(connection_, X11Rect{0, 0, 1920, 1080},
                                            X11ScreenGrabber::Options{.drawCursor = false, .useSharedMemory = shm});
    ASSERT_TRUE(grabber);
    // Makes sure the requested route was really taken; a silent fallback would test GetImage twice
    // and shared memory not at all.
    EXPECT_EQ((*grabber)->usesSharedMemory(), shm);
    auto image = (*grabber)->grab();
    ASSERT_TRUE(image);
    ASSERT_EQ((*image)->width(), 1920);
    ASSERT_EQ((*image)->height(), 1080);
    expectQuadrants(**image);
  }
}

TEST_F(X11ScreenTest, FramesHeldDownstreamKeepTheirPixels) {
  auto grabber = X11ScreenGrabber::create(connection_, X11Rect{0, 0, 64, 64},
                                          X11ScreenGrabber::Options{.drawCursor = false});
  ASSERT_TRUE(grabber);
  // More frames alive at once than the segment pool holds: the rest fall back to GetImage, and
  // none overwrites another.
  std::vector<std::shared_ptr<const ScreenImage>> held;
  for (std::uint32_t i = 0; i < 12; ++i) {
    // Every frame gets its own grey, from 0x010101 for the first to 0x0C0C0C for the twelfth, so a
    // mixed-up buffer can be recognised.
    client_->fill(0, 0, 64, 64, 0x010101 * (i + 1));
    auto image = (*grabber)->grab();
    ASSERT_TRUE(image);
    held.push_back(*image);
  }
  // Compared only after all twelve grabs: a reused buffer would show a later frame's grey in an
  // earlier image.
  for (std::uint32_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i]->rgb(10, 10), 0x010101 * (i + 1)) << i;
}

TEST_F(X11ScreenTest, DamageTellsChangedFromUnchangedScreens) {
  auto grabber = X11ScreenGrabber::create(connection_, X11Rect{0, 0, 1920, 1080});
  ASSERT_TRUE(grabber);
  EXPECT_EQ((*grabber)->changed(), true);  // nothing read yet
  ASSERT_TRUE((*grabber)->grab());
  // Grabbing takes in the pending damage, so the screen counts as unchanged until something is
  // drawn again.
  EXPECT_EQ((*grabber)->changed(), false);
  // A patch of 10x10 pixels is enough to mark the whole screen as changed.
  client_->fill(100, 100, 10, 10, 0x123456);
  EXPECT_EQ((*grabber)->changed(), true);
  ASSERT_TRUE((*grabber)->grab());
  EXPECT_EQ((*grabber)->changed(), false);
}

TEST_F(X11ScreenTest, MonitorsListTheMainDisplayFirstAndDefinedMonitorsByRegion) {
  auto before = connection_->monitors();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(before->front().bounds, (X11Rect{0, 0, 1920, 1080}));
  EXPECT_NE(before->front().id, 0u);

  ASSERT_TRUE(client_->defineMonitor("velmora-side", 1200, 100, 640, 480, false));
  auto after = connection_->monitors();
  // Deleted before the assertions, because one that fails returns at once and would leave the
  // extra monitor on the server other tests share.
  client_->deleteMonitor("velmora-side");
  ASSERT_TRUE(after);
  // The new region spans x 1200 to 1839 and lies wholly within the main monitor, yet it is listed
  // separately and does not replace it.
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(after->front().id, before->front().id);
  EXPECT_EQ((*after)[1].name, "velmora-side");
  EXPECT_EQ((*after)[1].bounds, (X11Rect{1200, 100, 640, 480}));
}

TEST(X11MonitorOrderTest, PrimaryFirstThenAscendingID) {
  struct Case {
    const char* name;
    std::vector<X11Monitor> input;
    std::vector<std::uint32_t> order;
  };
  // Only the leader is chosen by rule: the primary, else a monitor at the origin, and the larger
  // of two there. The others follow by ascending id, so the second case gives 7, then 2 and 3.
  const std::vector<Case> cases{
      {"primary 9 among 5, 1, 9",
       {{5, "a", {0, 0, 10, 10}, false}, {1, "b", {10, 0, 10, 10}, false}, {9, "c", {20, 0, 10, 10}, true}},
       {9, 1, 5}},
      {"no primary: the monitor at the origin leads",
       {{3, "a", {100, 0, 10, 10}, false}, {7, "b", {0, 0, 100, 10}, false}, {2, "c", {110, 0, 10, 10}, false}},
       {7, 2, 3}},
      {"no primary, two at the origin: the larger leads",
       {{4, "a", {0, 0, 640, 480}, false}, {8, "b", {0, 0, 1920, 1080}, false}, {6, "c", {1920, 0, 10, 10}, false}},
       {8, 4, 6}},
  };
  // Taken by copy because sortMonitors reorders its argument in place and the table is const.
  for (auto c : cases) {
    sortMonitors(c.input);
    std::vector<std::uint32_t> ids;
    for (const auto& m : c.input) ids.push_back(m.id);
    EXPECT_EQ(ids, c.order) << c.name;
  }
}

TEST(X11ScreenWithoutShmTest, GetImageServesAServerWithoutSharedMemory) {
  std::string error;
  // Needs a server of its own, since shared memory is settled when the server starts and the
  // shared one offers it.
  auto server = XvfbServer::start(XvfbServer::Options{.width = 640, .height = 480, .sharedMemory = false}, &error);
  ASSERT_NE(server, nullptr) << error;
  auto client = X11TestClient::connect(server->display());
  ASSERT_NE(client, nullptr);
  client->fillQuadrants(0, 0, 640, 480, kQuadrants);
  auto connection = X11Connection::open(server->display());
  ASSERT_TRUE(connection);
  EXPECT_FALSE((*connection)->hasSharedMemory());
  EXPECT_TRUE(X11Permissions::screenCaptureAccess(server->display()));
  // The options do not mention shared memory, so the grabber has to settle on GetImage by itself
  // instead of failing.
  auto grabber = X11ScreenGrabber::create(*connection, X11Rect{0, 0, 640, 480},
                                          X11ScreenGrabber::Options{.drawCursor = false});
  ASSERT_TRUE(grabber);
  EXPECT_FALSE((*grabber)->usesSharedMemory());
  auto image = (*grabber)->grab();
  ASSERT_TRUE(image);
  expectQuadrants(**image);
}

TEST_F(X11ScreenTest, RectanglesOutsideTheScreenAreRefused) {
  // In order: no width, a negative origin, a right edge at 1900 + 21 = 1921, and a bottom edge at
  // 1000 + 81 = 1081. The last two pass the screen by a single pixel.
  for (X11Rect rect : {X11Rect{0, 0, 0, 10}, X11Rect{-1, 0, 10, 10}, X11Rect{1900, 0, 21, 10}, X11Rect{0, 1000, 10, 81}})
    EXPECT_EQ(X11ScreenGrabber::create(connection_, rect).error(), X11Error::invalidGeometry);
}

}  // namespace
}  // namespace velmora
