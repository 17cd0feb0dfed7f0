/*
 * Checks how peer command lines become typed commands, how wrong ones are refused, and what a run
 * prints when it cannot start. The parsing tests go through parse, which gives either a
 * PeerCommand or an error string. Accepted lines are compared as whole commands, so a changed
 * default fails a test just as a misread option does. Refused lines are checked by a fragment of
 * their error text. The last two tests call runPeer instead and collect the JSON lines its
 * PeerEventLog hands to a callback.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Support/Peer/PeerCommandLine.hpp"
#include "Support/Peer/PeerDriver.hpp"

namespace velmora::peer {
namespace {

// Taking the vector by value lets a test write its arguments as a braced list, with {} for an
// empty command line. The first element is the subcommand, not a program name.
std::expected<PeerCommand, std::string> parse(std::vector<std::string_view> arguments) {
  return parsePeerCommandLine(arguments);
}

TEST(PeerCommandLineTest, ReadsEverySubcommandWithItsOptions) {
  // Port 0 is accepted for --listen, while an address to connect to, such as --gateway, refuses
  // it. The four empty fields after the address are, in order, the TLS root, the codes file, the
  // byte count of --cut-direct-after and the managed relay.
  EXPECT_EQ(parse({"gateway", "--listen", "127.0.0.1:0"}), PeerCommand(PeerGatewayCommand{{"127.0.0.1", 0}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The name localhost comes back as the literal 127.0.0.1. Another host name, such as
  // example.org, is refused.
  EXPECT_EQ(parse({"gateway", "--listen", "localhost:17984"}), PeerCommand(PeerGatewayCommand{{"127.0.0.1", 17984}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and they
  // are stripped from the stored address.
  EXPECT_EQ(parse({"gateway", "--listen", "[::1]:9"}), PeerCommand(PeerGatewayCommand{{"::1", 9}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(parse({"gateway", "--listen", "127.0.0.1:0", "--tls-root", "root.pem"}),
            PeerCommand(PeerGatewayCommand{{"127.0.0.1", 0}, "root.pem", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(parse({"gateway", "--listen", "127.0.0.1:0", "--codes", "codes.txt"}),
            PeerCommand(PeerGatewayCommand{{"127.0.0.1", 0}, std::nullopt, "codes.txt", std::nullopt, std::nullopt}));
  EXPECT_EQ(parse({"gateway", "--listen", "127.0.0.1:0", "--cut-direct-after", "4000000"}),
            PeerCommand(PeerGatewayCommand{{"127.0.0.1", 0}, std::nullopt, std::nullopt, 4000000, std::nullopt}));
  // --managed-relay is refused without --tls-root, so this case has to give both.
  EXPECT_EQ(parse({"gateway", "--listen", "127.0.0.9:17984", "--tls-root", "root.pem", "--managed-relay",
                   "127.0.0.9:43443"}),
            PeerCommand(PeerGatewayCommand{{"127.0.0.9", 17984}, "root.pem", std::nullopt, std::nullopt,
                                           PeerAddress{"127.0.0.9", 43443}}));

  // With only a gateway given, the host has no password, does not approve, uses no line relay and
  // shares nothing. The last field is write access to the share.
  EXPECT_EQ(parse({"host", "--gateway", "127.0.0.1:4000"}), PeerCommand(PeerHostCommand{{"127.0.0.1", 4000}, std::nullopt, false, std::nullopt, std::nullopt, false}));
  // The required --gateway comes last here, which shows that the order of options does not matter.
  EXPECT_EQ(parse({"host", "--approve", "yes", "--password", "s3cret", "--gateway", "127.0.0.1:4000"}),
            PeerCommand(PeerHostCommand{{"127.0.0.1", 4000}, "s3cret", true, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(parse({"host", "--gateway", "127.0.0.1:4000", "--line-relay", "127.0.0.1:59989"}),
            PeerCommand(PeerHostCommand{{"127.0.0.1", 4000}, std::nullopt, false, PeerAddress{"127.0.0.1", 59989}, std::nullopt, false}));
  // relay and observe need no options: a missing --listen leaves the command at its default value
  // instead of being an error.
  EXPECT_EQ(parse({"relay"}), PeerCommand(PeerRelayCommand{}));
  EXPECT_EQ(parse({"relay", "--listen", "127.0.0.9:59989"}),
            PeerCommand(PeerRelayCommand{PeerAddress{"127.0.0.9", 59989}}));
  EXPECT_EQ(parse({"observe"}), PeerCommand(PeerObserveCommand{}));
  EXPECT_EQ(parse({"observe", "--listen", "127.0.0.9:34783"}),
            PeerCommand(PeerObserveCommand{PeerAddress{"127.0.0.9", 34783}}));
  // Only the first pair spells out its type. Its deduced text type is const char*, not an array,
  // so the shorter "R" fits the same element type.
  for (const auto& [text, route] : {std::pair{"DP", PeerRoute::tcpPunch}, {"R", PeerRoute::relay}}) {
    PeerViewCommand routed;
    routed.gateway = {"127.0.0.1", 4000};
    routed.target = "123456789";
    routed.route = route;
    EXPECT_EQ(parse({"view", "--gateway", "127.0.0.1:4000", "--target", "123456789", "--route", text}),
              PeerCommand(routed))
        << text;
  }

  // Only the two required options are set, so a bare view must equal a default PeerViewCommand in
  // each remaining field.
  PeerViewCommand defaults;
  defaults.gateway = {"127.0.0.1", 4000};
  defaults.target = "123456789";
  EXPECT_EQ(parse({"view", "--gateway", "127.0.0.1:4000", "--target", "123456789"}), PeerCommand(defaults));

  // Starts from the defaults and sets every view option except the file ones, which have their own
  // test below. Text values must arrive typed: "640,360" becomes PeerPoint{640, 360}.
  PeerViewCommand full = defaults;
  full.password = "pw";
  full.route = PeerRoute::direct;
  full.codec = PeerCodec::hevc;
  full.fps = 60;
  full.frames = 120;
  full.saveFrame = "/tmp/last.png";
  full.move = PeerPoint{640, 360};
  full.sessions = 100;
  full.holdSeconds = 25;
  EXPECT_EQ(parse({"view", "--gateway", "127.0.0.1:4000", "--target", "123456789", "--password", "pw", "--route", "D",
                   "--codec", "hevc", "--fps", "60", "--frames", "120", "--save-frame", "/tmp/last.png", "--move",
                   "640,360", "--sessions", "100", "--hold", "25"}),
            PeerCommand(full));
  // Help wins over missing options: view --help is accepted although --gateway and --target are
  // absent.
  EXPECT_EQ(parse({"--help"}), PeerCommand(PeerHelpCommand{}));
  EXPECT_EQ(parse({"view", "--help"}), PeerCommand(PeerHelpCommand{}));
}

TEST(PeerCommandLineTest, FileOptionsOfHostAndView) {
  // --share-access write sets the final true. Without it the same field is false, as in the host
  // cases above, so sharing alone does not allow writing.
  PeerHostCommand sharing{{"127.0.0.1", 4000}, std::nullopt, true, std::nullopt, "/srv/share", true};
  EXPECT_EQ(parse({"host", "--gateway", "127.0.0.1:4000", "--approve", "yes", "--share", "/srv/share",
                   "--share-access", "write"}),
            PeerCommand(sharing));
  using Kind = PeerFileCommand::Kind;
  // The first path in the expected command is the one on the host and the second is the viewer's
  // own. The part of --to therefore depends on the action: for a download it fills the second
  // path, for an upload the first. The upload case also puts --to before its action, so the parser
  // cannot settle that part until it has seen all the options.
  const std::pair<std::vector<std::string_view>, PeerFileCommand> cases[] = {
      {{"--list", "/docs"}, {Kind::list, "/docs", std::nullopt}},
      {{"--download", "/docs/a.txt", "--to", "/tmp/in"}, {Kind::download, "/docs/a.txt", "/tmp/in"}},
      {{"--to", "/docs", "--upload", "/tmp/tree"}, {Kind::upload, "/docs", "/tmp/tree"}},
  };
  // Each case is added to the same valid view line, so a failure can only come from the file
  // options. Its first option labels the failure.
  for (const auto& [options, files] : cases) {
    std::vector<std::string_view> arguments{"view", "--gateway", "127.0.0.1:4000", "--target", "123456789"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    PeerViewCommand expected;
    expected.gateway = {"127.0.0.1", 4000};
    expected.target = "123456789";
    expected.files = files;
    EXPECT_EQ(parse(arguments), PeerCommand(expected)) << options.front();
  }
  // Each line breaks one rule between options that are well formed by themselves: an option
  // without the one it depends on, two actions at once, or --to missing or out of place. The
  // exceptions are the relative share path and the unknown access word, which are bad values.
  const std::pair<std::vector<std::string_view>, std::string> refused[] = {
      {{"host", "--gateway", "127.0.0.1:1", "--share", "relative"}, "absolute"},
      {{"host", "--gateway", "127.0.0.1:1", "--share-access", "write"}, "needs --share"},
      {{"host", "--gateway", "127.0.0.1:1", "--share", "/s", "--share-access", "all"}, "read or write"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--list", "/", "--upload", "/a", "--to", "/"}, "only one"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--download", "/a"}, "--to is required"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--list", "/", "--to", "/x"}, "does not take --to"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--to", "/x"}, "--to needs"},
  };
  // error() may only be read when there is no value, so a line accepted by mistake must stop the
  // test at the ASSERT.
  for (const auto& [arguments, expected] : refused) {
    auto result = parse(arguments);
    ASSERT_FALSE(result) << expected;
    EXPECT_NE(result.error().find(expected), std::string::npos) << result.error();
  }
}

// Only a fragment of each message is compared, usually the option or the rule, so the wording
// around it can change freely.
TEST(PeerCommandLineTest, RefusesWrongCommandLinesAndSaysWhichOption) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases{
      {{}, "subcommand"},
      {{"serve"}, "unknown subcommand"},
      {{"gateway"}, "--listen is required"},
      {{"gateway", "--listen"}, "--listen needs a value"},
      {{"gateway", "--listen", "127.0.0.1"}, "HOST:PORT"},
      {{"gateway", "--listen", "127.0.0.1:65536"}, "port"},
      {{"gateway", "--listen", "127.0.0.1:-1"}, "port"},
      {{"gateway", "--listen", "example.org:80"}, "IP address"},
      {{"gateway", "--listen", "::1:80"}, "brackets"},
      {{"gateway", "--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, "given twice"},
      {{"gateway", "--gateway", "127.0.0.1:1"}, "does not take --gateway"},
      {{"host", "--gateway", "127.0.0.1:0"}, "must not be 0"},
      {{"host", "--gateway", "127.0.0.1:1", "--line-relay", "127.0.0.1:0"}, "--line-relay: the port must not be 0"},
      {{"relay", "--listen", "example.org:59989"}, "IP address"},
      {{"gateway", "--listen", "127.0.0.1:1", "--cut-direct-after", "0"}, "positive number of bytes"},
      {{"gateway", "--listen", "127.0.0.1:1", "--cut-direct-after", "lots"}, "positive number of bytes"},
      {{"gateway", "--listen", "127.0.0.1:1", "--managed-relay", "127.0.0.1:43443"}, "needs --tls-root"},
      {{"gateway", "--listen", "127.0.0.1:1", "--tls-root", "r.pem", "--managed-relay", "0.0.0.0:43443"},
       "address clients can dial"},
      {{"gateway", "--listen", "127.0.0.1:1", "--tls-root", "r.pem", "--managed-relay", "127.0.0.1:0"},
       "--managed-relay: the port must not be 0"},
      {{"relay", "--line-relay", "127.0.0.1:1"}, "does not take --line-relay"},
      {{"host", "--gateway", "127.0.0.1:1", "--approve", "maybe"}, "yes or no"},
      {{"host", "--gateway", "127.0.0.1:1", "--password", ""}, "--password"},
      {{"view", "--gateway", "127.0.0.1:1"}, "--target is required"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "12a"}, "digits"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1234567890123456789"}, "digits"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--route", "DPR"}, "AUTO, D, DP or R"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--codec", "vp9"}, "h264 or hevc"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--fps", "25"}, "--fps"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--fps", "+30"}, "--fps"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--frames", "0"}, "--frames"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--sessions", "0"}, "--sessions"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--hold", "-1"}, "--hold"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--move", "10"}, "X,Y"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--move", "-1,5"}, "X,Y"},
      {{"view", "--gateway", "127.0.0.1:1", "--target", "1", "--move", "1,2,3"}, "X,Y"},
  };
  // An accepted line prints the fragment that was expected, and a wrong message prints the error
  // actually given, so either failure identifies its case.
  for (const auto& [arguments, expected] : cases) {
    auto result = parse(arguments);
    ASSERT_FALSE(result) << expected;
    EXPECT_NE(result.error().find(expected), std::string::npos) << result.error();
  }
}

// Goes through runPeer because the logged output matters here, not just the parser's error. The
// three lines fail at different points: a stray word, a bad option after a good password, and a
// password given twice.
TEST(PeerCommandLineTest, NeverRepeatsAPasswordInAnError) {
  // A stray password (a missing option name before it) must not reach the output.
  for (auto arguments : std::vector<std::vector<std::string_view>>{
           {"host", "--gateway", "127.0.0.1:1", "hunter2-secret"},
           {"view", "--gateway", "127.0.0.1:1", "--target", "1", "--password", "hunter2-secret", "--route", "X"},
           {"host", "--password", "hunter2-secret", "--password", "hunter2-secret", "--gateway", "127.0.0.1:1"},
       }) {
    // Declared before the log, whose callback keeps a reference to it. Each line is copied into a
    // string because the view need not outlive the call.
    std::vector<std::string> lines;
    PeerEventLog log([&](std::string_view line) { lines.emplace_back(line); });
    const auto exit = runPeer(arguments, log, {}, nullptr, [](std::string_view) {});
    EXPECT_EQ(exit, PeerExit::usage);
    // A refused command line gives exactly one event. The ASSERT also protects the lines[0] reads
    // that follow.
    ASSERT_EQ(lines.size(), 1u);
    // Looks for the start of the secret only, so a shortened or partly masked copy would fail too.
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
    // Matches the raw JSON text, so it relies on the log writing no space after the colon.
    EXPECT_NE(lines[0].find(R"("reason":"usage")"), std::string::npos) << lines[0];
  }
}

// Both command lines are valid, so the run gets past parsing and ends with unavailable instead of
// usage. No gateway has to listen on port 1 for this.
TEST(PeerCommandLineTest, HostAndViewSayTheEngineIsMissingInsteadOfPretending) {
  for (auto arguments : std::vector<std::vector<std::string_view>>{
           {"host", "--gateway", "127.0.0.1:1"},
           {"view", "--gateway", "127.0.0.1:1", "--target", "123456789"},
       }) {
    std::vector<std::string> lines;
    PeerEventLog log([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(runPeer(arguments, log, {}, nullptr, [](std::string_view) {}), PeerExit::unavailable);
    ASSERT_EQ(lines.size(), 1u);
    auto event = JSONValue::parse(lines[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event->findString("event"), "error");
    EXPECT_EQ(*event->findString("reason"), "engine_unavailable");
    // The event names the subcommand it came from, so the expected mode is simply the first
    // argument.
    EXPECT_EQ(*event->findString("mode"), std::string(arguments[0]));
  }
}

}  // namespace
}  // namespace velmora::peer
