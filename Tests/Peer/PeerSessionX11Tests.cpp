// A whole session on loopback, as three processes: the test gateway, a host sharing a private X
// display with the moving pattern on it, and a viewer that connects to it by access code.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/MovingPattern.hpp"
#include "Support/Peer/PeerFrameImage.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 60;
// Mean colours of a coded 16x16 block stay this close to what the pattern drew.
constexpr int kColourTolerance = 16;
constexpr auto kRunLimit = 90s;

std::string text(const JSONValue& event, const char* key) {
  auto value = event.findString(key);
  return value ? std::string(*value) : std::string();
}

// One velmora-peer process and the events it printed so far.
struct Peer {
  std::unique_ptr<ChildProcess> process;
  std::vector<JSONValue> events;
  std::string stderrPath;

  // Reads events until `predicate` holds for one of them (returned) or the time is up.
  std::optional<JSONValue> until(const std::function<bool(const JSONValue&)>& predicate,
                                 std::chrono::milliseconds timeout) {
    for (const auto& event : events) {
      if (predicate(event)) return event;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1ms))));
      if (!line) break;
      auto event = JSONValue::parse(*line);
      EXPECT_TRUE(event) << "not a JSON line: " << *line;
      if (!event) continue;
      events.push_back(*event);
      if (predicate(*event)) return *event;
    }
    return std::nullopt;
  }
  std::optional<JSONValue> untilEvent(const std::string& name, std::chrono::milliseconds timeout) {
    return until([&](const JSONValue& e) { return text(e, "event") == name; }, timeout);
  }
  // Every event up to the end of output.
  void drain(std::chrono::milliseconds timeout) {
    until([](const JSONValue&) { return false; }, timeout);
  }
  std::vector<JSONValue> named(const std::string& name) const {
    std::vector<JSONValue> found;
    for (const auto& event : events) {
      if (text(event, "event") == name) found.push_back(event);
    }
    return found;
  }
  std::string transcript() const {
    std::ostringstream out;
    for (const auto& event : events) out << event.serialize().value_or("?") << "\n";
    std::ifstream err(stderrPath);
    out << "stderr:\n" << err.rdbuf();
    return out.str();
  }
};

class PeerSessionX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = testing::XvfbServer::start(display_, &error);
    ASSERT_NE(server_, nullptr) << error;
    // Standing bars with a running stamp: the colours are known and the picture still changes.
    pattern_ = start("pattern", {VELMORA_PATTERN, "--display", server_->display(), "--speed", "0", "--fps", "30"});
    ASSERT_TRUE(pattern_.process);
    ASSERT_TRUE(pattern_.untilEvent("animating", 30s)) << pattern_.transcript();
    client_ = testing::X11TestClient::connect(server_->display());
    ASSERT_NE(client_, nullptr);
    // Out of the compared area until the viewer moves it.
    client_->warpPointer(display_.width - 1, 0);

    gateway_ = start("gateway", {VELMORA_PEER, "gateway", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(gateway_.process);
    auto listening = gateway_.untilEvent("listening", 10s);
    ASSERT_TRUE(listening) << gateway_.transcript();
    gatewayAddress_ = "127.0.0.1:" + std::to_string(listening->findInteger("port").value_or(0));
  }

  Peer start(const std::string& name, std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    Peer peer;
    peer.stderrPath = (directory_ / (name + std::to_string(started_++) + ".log")).string();
    std::string error;
    peer.process = ChildProcess::start({std::move(arguments), std::move(environment), peer.stderrPath}, &error);
    EXPECT_NE(peer.process, nullptr) << error;
    return peer;
  }

  // A host on the test display; its access code, or nullopt when it did not register.
  std::optional<std::string> startHost(Peer& host, std::vector<std::string> options) {
    std::vector<std::string> arguments{VELMORA_PEER, "host", "--gateway", gatewayAddress_};
    arguments.insert(arguments.end(), options.begin(), options.end());
    host = start("host", arguments, {"DISPLAY=" + server_->display()});
    if (!host.process) return std::nullopt;
    auto registered = host.until(
        [](const JSONValue& e) { return text(e, "event") == "registered" || text(e, "event") == "error"; }, 30s);
    if (!registered || text(*registered, "event") != "registered") {
      ADD_FAILURE() << "the host did not register\n" << host.transcript();
      return std::nullopt;
    }
    const std::string code = text(*registered, "code");
    EXPECT_EQ(code.size(), 9u);
    return code;
  }

  // Runs a viewer to its end; its exit status, or nullopt when it did not end in time.
  std::optional<int> runView(Peer& view, const std::string& code, std::vector<std::string> options) {
    std::vector<std::string> arguments{VELMORA_PEER, "view", "--gateway", gatewayAddress_, "--target", code};
    arguments.insert(arguments.end(), options.begin(), options.end());
    view = start("view", arguments);
    if (!view.process) return std::nullopt;
    view.drain(kRunLimit);
    return view.process->wait(10s);
  }

  // A host session's end: the host keeps hosting afterwards.
  static std::optional<JSONValue> hostEnd(Peer& host) { return host.untilEvent("end", 20s); }
  // How a host sees a viewer close: the viewer's "session.end" travels through the gateway while
  // its media socket closes directly, so the host sees a clean end or the connection go, whichever
  // comes first.
  // The viewer's end reads as an end, never as a lost connection.
  static bool closedByViewer(const JSONValue& end) { return text(end, "reason") == "ended"; }

  // Where the pointer is, as the X server reports it: where a pointer move landed.
  void expectPointerAt(int x, int y) {
    EXPECT_TRUE(client_->waitUntil([&] {
      const auto pointer = client_->pointer();
      return pointer.x == x && pointer.y == y;
    })) << "pointer at " << client_->pointer().x << "," << client_->pointer().y << ", not at " << x << "," << y;
  }

  testing::XvfbServer::Options display_{kWidth, kHeight, 24, true};
  test::TempDirectory directory_;
  int started_ = 0;
  std::unique_ptr<testing::XvfbServer> server_;
  Peer pattern_;
  std::unique_ptr<testing::X11TestClient> client_;
  Peer gateway_;
  std::string gatewayAddress_;
};

TEST_F(PeerSessionX11Test, PasswordSessionOnRouteDStreamsMovesThePointerAndEnds) {
  Peer host;
  const auto code = startHost(host, {"--password", "correct horse 7"});
  ASSERT_TRUE(code);

  const std::string saved = (directory_ / "last.png").string();
  const int moveX = 900, moveY = 12;  // beside the stamp, above the compared area
  Peer view;
  const auto status = runView(view, *code,
                              {"--password", "correct horse 7", "--route", "D", "--codec", "h264", "--fps", "30",
                               "--frames", std::to_string(kFrames), "--save-frame", saved, "--move",
                               std::to_string(moveX) + "," + std::to_string(moveY)});
  // Admitted by password: no question to the host's user, straight to the listener.
  EXPECT_TRUE(host.until([](const JSONValue& e) { return text(e, "state") == "listening"; }, 10s))
      << host.transcript();
  EXPECT_TRUE(host.named("approval").empty());
  ASSERT_EQ(status, 0) << view.transcript() << "\nhost:\n" << host.transcript();

  // At least the frames asked for, in sequence order, each decoded after it was captured.
  const auto frames = view.named("frame");
  ASSERT_GE(frames.size(), static_cast<std::size_t>(kFrames)) << view.transcript();
  std::int64_t lastSequence = -1;
  for (const auto& frame : frames) {
    const auto sequence = frame.findInteger("sequence");
    const auto captured = frame.findInteger("capture_us");
    const auto decoded = frame.findInteger("decoded_us");
    ASSERT_TRUE(sequence && captured && decoded) << frame.serialize().value_or("");
    EXPECT_GT(*sequence, lastSequence);
    EXPECT_LE(*captured, *decoded);
    lastSequence = *sequence;
  }
  bool routeD = false, streamed = false;
  for (const auto& state : view.named("state")) {
    routeD = routeD || text(state, "route") == "D";
    streamed = streamed || text(state, "state") == "streaming";
  }
  EXPECT_TRUE(routeD) << view.transcript();
  EXPECT_TRUE(streamed);

  // The saved picture shows what the host's display shows.
  const auto savedEvents = view.named("saved_frame");
  ASSERT_EQ(savedEvents.size(), 1u) << view.transcript();
  EXPECT_EQ(text(savedEvents.front(), "path"), saved);
  const auto picture = peer::readPNG(saved);
  ASSERT_TRUE(picture) << picture.error();
  const auto match = peer::matchStandingBars(*picture, kWidth, kHeight, kColourTolerance);
  EXPECT_GT(match.blocks, 1000);
  EXPECT_EQ(match.matched, match.blocks) << "worst channel difference " << match.worst;

  // The move is in the host display's pixels and lands on that pixel.
  EXPECT_EQ(view.named("moved").size(), 1u);
  expectPointerAt(moveX, moveY);

  // The viewer closed the session; the host saw it go.
  const auto viewEnds = view.named("end");
  ASSERT_EQ(viewEnds.size(), 1u) << view.transcript();
  EXPECT_EQ(text(viewEnds.front(), "reason"), "viewer_closed");
  const auto ended = hostEnd(host);
  ASSERT_TRUE(ended) << host.transcript();
  EXPECT_TRUE(closedByViewer(*ended)) << host.transcript();

  // The host goes on hosting until it is told to stop.
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(20s), 0) << host.transcript();
}

// A display larger than the picture the viewer asks for, so the host scales the picture down:
// host pixels and picture pixels differ, and a move must still land on the host pixel named.
class ScaledPeerSessionX11Test : public PeerSessionX11Test {
 protected:
  ScaledPeerSessionX11Test() { display_ = {1600, 900, 24, true}; }
};

TEST_F(ScaledPeerSessionX11Test, PointerMoveLandsOnTheHostPixelNamedNotThePicturePixel) {
  Peer host;
  const auto code = startHost(host, {"--password", "correct horse 7"});
  ASSERT_TRUE(code);

  // Beyond the picture's width, on the host's display.
  const int moveX = 1440, moveY = 810;
  Peer view;
  const auto status = runView(view, *code,
                              {"--password", "correct horse 7", "--route", "D", "--frames", "5", "--move",
                               std::to_string(moveX) + "," + std::to_string(moveY)});
  ASSERT_EQ(status, 0) << view.transcript() << "\nhost:\n" << host.transcript();
  const auto streams = view.named("stream");
  ASSERT_FALSE(streams.empty()) << view.transcript();
  EXPECT_LT(streams.back().findInteger("width").value_or(0), display_.width) << "the picture is scaled down";
  EXPECT_EQ(streams.back().findInteger("capture_width"), display_.width);
  EXPECT_EQ(streams.back().findInteger("capture_height"), display_.height);
  EXPECT_EQ(view.named("moved").size(), 1u);
  expectPointerAt(moveX, moveY);

  // A point off the host's display is refused by the viewer, never sent somewhere else.
  Peer outside;
  EXPECT_EQ(runView(outside, *code,
                    {"--password", "correct horse 7", "--route", "D", "--frames", "5", "--move",
                     std::to_string(display_.width) + ",0"}),
            1)
      << outside.transcript();
  EXPECT_TRUE(outside.until([](const JSONValue& e) { return text(e, "reason") == "move_outside"; }, 1s))
      << outside.transcript();
  EXPECT_TRUE(outside.named("moved").empty());
  expectPointerAt(moveX, moveY);
}

TEST_F(PeerSessionX11Test, SessionWithoutPasswordStreamsOnceTheHostApproves) {
  Peer host;
  const auto code = startHost(host, {"--approve", "yes"});
  ASSERT_TRUE(code);

  Peer view;
  const auto status = runView(view, *code, {"--route", "D", "--frames", "30"});
  // The host's user was asked and said yes, so the host opened its listener.
  const auto approval = host.untilEvent("approval", 10s);
  ASSERT_TRUE(approval) << host.transcript();
  EXPECT_EQ(text(*approval, "answer"), "yes");
  EXPECT_TRUE(host.until([](const JSONValue& e) { return text(e, "state") == "listening"; }, 10s))
      << host.transcript();
  ASSERT_EQ(status, 0) << view.transcript() << "\nhost:\n" << host.transcript();
  EXPECT_GE(view.named("frame").size(), 30u);
  const auto ended = hostEnd(host);
  ASSERT_TRUE(ended) << host.transcript();
  EXPECT_TRUE(closedByViewer(*ended)) << host.transcript();
}

TEST_F(PeerSessionX11Test, RefusedSessionsTellTheViewerWhy) {
  Peer host;
  const auto code = startHost(host, {"--password", "correct horse 7", "--approve", "no"});
  ASSERT_TRUE(code);

  struct Case {
    std::vector<std::string> options;
    std::string viewerReason;  // the reason the viewer's user is shown a message for
    std::string hostReason;
  };
  const Case cases[] = {
      {{"--password", "wrong horse 7", "--route", "D"}, "peer_rejected: auth_failed", "auth_failed"},
      // No password: the host's user is asked, and says no.
      {{"--route", "D"}, "peer_rejected: rejected", "rejected"},
  };
  for (const auto& c : cases) {
    Peer view;
    const auto status = runView(view, *code, c.options);
      EXPECT_EQ(status, 1) << view.transcript();
    EXPECT_TRUE(view.named("frame").empty());
    const auto ends = view.named("end");
    ASSERT_EQ(ends.size(), 1u) << view.transcript();
    EXPECT_EQ(text(ends.front(), "reason"), c.viewerReason);
    const auto refused = host.until(
        [&](const JSONValue& e) { return text(e, "event") == "refused" && text(e, "reason") == c.hostReason; }, 20s);
    EXPECT_TRUE(refused) << host.transcript();
  }
}

// Route R over a line relay on loopback: the host registers the session's room, the viewer joins it,
// and the whole session (video, input, end) runs through the relay, admitted by password and by
// the host's approval alike.
TEST_F(PeerSessionX11Test, RelayedSessionsWithAPasswordAndWithApproval) {
  testing::FakeRelay::Options options;
  options.protocol = testing::FakeRelay::Protocol::keloAll;
  testing::FakeRelay relay(options);
  const std::string relayAddress = "127.0.0.1:" + std::to_string(relay.port());
  struct Case {
    const char* name;
    std::vector<std::string> hostOptions;
    std::vector<std::string> viewOptions;
  };
  const Case cases[] = {
      {"password", {"--password", "correct horse 7"}, {"--password", "correct horse 7"}},
      {"approval", {"--approve", "yes"}, {}},
  };
  std::size_t joins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer host;
    auto hostOptions = c.hostOptions;
    hostOptions.insert(hostOptions.end(), {"--line-relay", relayAddress});
    const auto code = startHost(host, hostOptions);
    ASSERT_TRUE(code);
    const int moveX = 700, moveY = 20;
    auto viewOptions = c.viewOptions;
    viewOptions.insert(viewOptions.end(), {"--route", "R", "--frames", "20", "--move",
                                           std::to_string(moveX) + "," + std::to_string(moveY)});
    Peer view;
    const auto status = runView(view, *code, viewOptions);
    ASSERT_EQ(status, 0) << view.transcript() << "\nhost:\n" << host.transcript();
    EXPECT_GE(view.named("frame").size(), 20u);
    bool routeR = false;
    for (const auto& state : view.named("state")) routeR = routeR || text(state, "route") == "R";
    EXPECT_TRUE(routeR) << view.transcript();
    EXPECT_EQ(view.named("moved").size(), 1u);
    expectPointerAt(moveX, moveY);
    // The host registered the room and the viewer joined it.
    joins += 2;
    ASSERT_TRUE(relay.waitForJoins(joins));
    const auto recorded = relay.joins();
    EXPECT_EQ(recorded[joins - 2].role, "host");
    EXPECT_EQ(recorded[joins - 1].role, "viewer");
    const auto ended = hostEnd(host);
    ASSERT_TRUE(ended) << host.transcript();
    EXPECT_TRUE(closedByViewer(*ended)) << host.transcript();
    host.process->signal(SIGTERM);
    EXPECT_EQ(host.process->wait(20s), 0) << host.transcript();
  }
}

// Two viewer processes against one host process that shares a writable folder: a folder tree goes
// up, comes back down into another folder and arrives whole, with a receipt per file.
TEST_F(PeerSessionX11Test, AFolderTreeGoesUpAndComesBackWholeWithReceipts) {
  namespace fs = std::filesystem;
  const fs::path shared = directory_.path() / "shared";
  const fs::path source = directory_.path() / "source" / "tree";
  const fs::path back = directory_.path() / "back";
  fs::create_directories(shared);
  fs::create_directories(source / "sub");
  fs::create_directories(back);
  const std::map<std::string, std::string> files{
      {"one.txt", "first file"}, {"two.bin", std::string(100'000, 'x')}, {"sub/three.txt", "third"}};
  for (const auto& [name, content] : files) std::ofstream(source / name, std::ios::binary) << content;

  Peer host;
  const auto code = startHost(host, {"--approve", "yes", "--share", shared.string(), "--share-access", "write"});
  ASSERT_TRUE(code);
  auto receipts = [](const Peer& view) {
    std::map<std::string, std::string> out;
    for (const auto& receipt : view.named("receipt")) out[text(receipt, "name")] = text(receipt, "sha256");
    return out;
  };
  std::map<std::string, std::string> expected;
  for (const auto& [name, content] : files) expected["tree/" + name] = hexEncode(sha256(asBytes(content)));

  Peer up;
  ASSERT_EQ(runView(up, *code, {"--route", "D", "--upload", source.string(), "--to", "/"}), 0)
      << up.transcript() << "\nhost:\n" << host.transcript();
  EXPECT_EQ(receipts(up), expected) << up.transcript();
  ASSERT_TRUE(hostEnd(host)) << host.transcript();

  Peer down;
  ASSERT_EQ(runView(down, *code, {"--route", "D", "--download", "/tree", "--to", back.string()}), 0)
      << down.transcript() << "\nhost:\n" << host.transcript();
  EXPECT_EQ(receipts(down), expected) << down.transcript();
  const auto transfer = down.untilEvent("transfer", 1s);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->findInteger("files"), 3);

  // diff -r: the same names, kinds and contents on every side, and no staging name anywhere.
  auto picture = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      std::ifstream in(item.path(), std::ios::binary);
      out[fs::relative(item.path(), root).string()] =
          item.is_directory() ? "<folder>" : std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  };
  EXPECT_EQ(picture(shared / "tree"), picture(source));
  EXPECT_EQ(picture(back / "tree"), picture(source));
  for (const fs::path& side : {shared, back}) {
    for (const auto& [name, kind] : picture(side)) EXPECT_EQ(name.find(".velmora-"), std::string::npos) << name;
  }

  Peer listing;
  ASSERT_EQ(runView(listing, *code, {"--route", "D", "--list", "/tree"}), 0) << listing.transcript();
  const auto listed = listing.untilEvent("listing", 1s);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("entries")->asArray()->size(), 3u);
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(20s), 0) << host.transcript();
}

}  // namespace
}  // namespace velmora
