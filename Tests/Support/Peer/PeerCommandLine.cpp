/*
 * Turns command line arguments into one typed command, or into a message about the first thing
 * found wrong. parsePeerCommandLine collects option and value pairs into a map, refusing options
 * the subcommand does not take, repeats and missing values. It then hands the map to the
 * subcommand's builder, which checks the values and fills in the command. The map holds views into
 * the caller's arguments, so those must stay alive during the parse; the builders copy the text
 * they keep into strings.
 */
#include "Support/Peer/PeerCommandLine.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <set>

namespace velmora::peer {
namespace {

// Reads the whole text as one decimal number. from_chars stops at the first character that is not
// a digit and reports a value too large for T as an error, so "30x" fails the end check and 65536
// fails for a 16-bit port.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  // For a signed T, from_chars would take a minus sign, and --move -5,10 would then pass as a
  // point.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// inet_pton reads numeric addresses and looks up no names. The 16 bytes are scratch space, enough
// for an IPv6 address; what counts is whether either family accepts the text.
bool isIPAddress(const std::string& host) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Options each subcommand takes; every one takes a value.
const std::map<std::string_view, std::set<std::string_view>>& optionsBySubcommand() {
  // An option missing from its subcommand's set is refused before a builder sees it, so a new
  // option needs an entry here as well as code in the builder. The views point at string literals,
  // which live as long as the program.
  static const std::map<std::string_view, std::set<std::string_view>> table{
      {"gateway", {"--listen", "--tls-root", "--codes", "--cut-direct-after", "--managed-relay"}},
      {"host", {"--gateway", "--password", "--approve", "--line-relay", "--share", "--share-access"}},
      {"relay", {"--listen"}},
      {"observe", {"--listen"}},
      {"view",
       {"--gateway", "--target", "--password", "--route", "--codec", "--fps", "--frames", "--save-frame", "--move",
        "--sessions", "--hold", "--list", "--download", "--upload", "--to"}},
  };
  return table;
}

using Values = std::map<std::string_view, std::string_view>;

// Reads an address that something will connect to, which is why port 0 is refused here although
// parsePeerAddress lets it through. The option's name goes in front of each message because
// parsePeerAddress does not know which option it is reading.
std::expected<PeerAddress, std::string> remoteAddress(const Values& values, std::string_view option) {
  auto found = values.find(option);
  if (found == values.end()) return std::unexpected(std::string(option) + " is required");
  auto address = parsePeerAddress(found->second);
  if (!address) return std::unexpected(std::string(option) + ": " + address.error());
  if (address->port == 0) return std::unexpected(std::string(option) + ": the port must not be 0");
  return address;
}

// Copies the value out of the map. An option given with an empty value comes back as an empty
// string, not as nullopt, so callers can tell it from one that was left out.
std::optional<std::string> optional(const Values& values, std::string_view option) {
  auto found = values.find(option);
  if (found == values.end()) return std::nullopt;
  return std::string(found->second);
}

std::expected<PeerCommand, std::string> gatewayCommand(const Values& values) {
  auto found = values.find("--listen");
  if (found == values.end()) return std::unexpected("--listen is required");
  // Parsed directly and not through remoteAddress, because a listening address may have port 0.
  auto address = parsePeerAddress(found->second);
  if (!address) return std::unexpected("--listen: " + address.error());
  // The initialisers go by position, so swapping two string fields in the struct would still
  // compile and mix up their values.
  PeerGatewayCommand command{*address, optional(values, "--tls-root"), optional(values, "--codes"), std::nullopt,
                             std::nullopt};
  if (auto cut = optional(values, "--cut-direct-after")) {
    auto bytes = number<std::uint64_t>(*cut);
    if (!bytes || *bytes == 0) return std::unexpected("--cut-direct-after takes a positive number of bytes");
    command.cutDirectAfter = *bytes;
  }
  if (values.contains("--managed-relay")) {
    auto node = remoteAddress(values, "--managed-relay");
    if (!node) return std::unexpected(node.error());
    // The grants name this address, so it must be one a client can dial.
    if (node->host == "0.0.0.0" || node->host == "::")
      return std::unexpected("--managed-relay: the node needs an address clients can dial");
    if (!command.tlsRoot) return std::unexpected("--managed-relay needs --tls-root (the node serves TLS)");
    command.managedRelay = *node;
  }
  return command;
}

// Only --gateway is required. An option that is left out keeps the default value PeerHostCommand
// gives its field.
std::expected<PeerCommand, std::string> hostCommand(const Values& values) {
  PeerHostCommand command;
  auto gateway = remoteAddress(values, "--gateway");
  if (!gateway) return std::unexpected(gateway.error());
  command.gateway = *gateway;
  command.password = optional(values, "--password");
  if (command.password && command.password->empty()) return std::unexpected("--password must not be empty");
  if (auto approve = optional(values, "--approve")) {
    if (*approve != "yes" && *approve != "no") return std::unexpected("--approve takes yes or no");
    command.approve = *approve == "yes";
  }
  if (values.contains("--line-relay")) {
    auto relay = remoteAddress(values, "--line-relay");
    if (!relay) return std::unexpected(relay.error());
    command.lineRelay = *relay;
  }
  command.share = optional(values, "--share");
  // This looks at the form of the path alone: "share" or an empty value is refused, while an
  // absolute path to a folder that does not exist passes.
  if (command.share && !std::filesystem::path(*command.share).is_absolute())
    return std::unexpected("--share takes an absolute folder path");
  if (auto access = optional(values, "--share-access")) {
    if (!command.share) return std::unexpected("--share-access needs --share");
    if (*access != "read" && *access != "write") return std::unexpected("--share-access takes read or write");
    command.shareWritable = *access == "write";
  }
  return command;
}

// At most one of --list, --download and --upload; the last two need --to.
std::expected<std::optional<PeerFileCommand>, std::string> fileCommand(const Values& values) {
  using Kind = PeerFileCommand::Kind;
  std::optional<PeerFileCommand> command;
  // The loop fills one end of the transfer and --to the other below: --upload a.txt --to /b gives
  // local a.txt and remote /b, while --download /b --to a.txt gives the same two ends the other
  // way round.
  for (const auto& [option, kind] : {std::pair{"--list", Kind::list}, {"--download", Kind::download},
                                     {"--upload", Kind::upload}}) {
    auto value = optional(values, option);
    if (!value) continue;
    // A command already set here came from a different option, since a repeat of the same one is
    // refused while the map is built.
    if (command) return std::unexpected("only one of --list, --download and --upload");
    if (value->empty()) return std::unexpected(std::string(option) + " needs a path");
    command = PeerFileCommand{kind, {}, {}};
    if (kind == Kind::upload) {
      command->local = *value;
    } else {
      command->remote = *value;
    }
  }
  auto to = optional(values, "--to");
  // Without a file option the result is a success that holds an empty optional: the outer level
  // says the options are valid, the inner one that there is no file work.
  if (!command) {
    if (to) return std::unexpected("--to needs --download or --upload");
    return command;
  }
  if (command->kind == Kind::list) {
    if (to) return std::unexpected("--list does not take --to");
    return command;
  }
  if (!to || to->empty()) return std::unexpected("--to is required with --download and --upload");
  if (command->kind == Kind::download) {
    command->local = *to;
  } else {
    command->remote = *to;
  }
  return command;
}

// Requires --gateway and --target; every other field keeps its default from PeerViewCommand unless
// its option is given.
std::expected<PeerCommand, std::string> viewCommand(const Values& values) {
  PeerViewCommand command;
  auto gateway = remoteAddress(values, "--gateway");
  if (!gateway) return std::unexpected(gateway.error());
  command.gateway = *gateway;

  auto target = optional(values, "--target");
  if (!target) return std::unexpected("--target is required");
  // Access codes are digits only, as the gateway assigns them.
  if (target->empty() || target->size() > 18 || target->find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected("--target must be an access code of 1 to 18 digits");
  }
  // Kept as text, so leading zeros survive: 007 stays 007.
  command.target = *target;

  command.password = optional(values, "--password");
  if (command.password && command.password->empty()) return std::unexpected("--password must not be empty");

  // Each route is taken in all capitals or all small letters; a mix such as Dp is refused.
  if (auto route = optional(values, "--route")) {
    if (*route == "AUTO" || *route == "auto") {
      command.route = PeerRoute::automatic;
    } else if (*route == "D" || *route == "d") {
      command.route = PeerRoute::direct;
    } else if (*route == "DP" || *route == "dp") {
      command.route = PeerRoute::tcpPunch;
    } else if (*route == "R" || *route == "r") {
      command.route = PeerRoute::relay;
    } else {
      return std::unexpected("--route takes AUTO, D, DP or R");
    }
  }
  if (auto codec = optional(values, "--codec")) {
    if (*codec == "h264") {
      command.codec = PeerCodec::h264;
    } else if (*codec == "hevc") {
      command.codec = PeerCodec::hevc;
    } else {
      return std::unexpected("--codec takes h264 or hevc");
    }
  }
  if (auto fps = optional(values, "--fps")) {
    auto value = number<unsigned>(*fps);
    if (!value || (*value != 20 && *value != 30 && *value != 40 && *value != 45 && *value != 60)) {
      return std::unexpected("--fps takes 20, 30, 40, 45 or 60");
    }
    // The list above keeps this cast from losing anything; unchecked, 300 would become 44.
    command.fps = static_cast<std::uint8_t>(*value);
  }
  if (auto frames = optional(values, "--frames")) {
    auto value = number<std::uint32_t>(*frames);
    if (!value || *value == 0) return std::unexpected("--frames takes a positive number");
    command.frames = *value;
  }
  command.saveFrame = optional(values, "--save-frame");
  if (command.saveFrame && command.saveFrame->empty()) return std::unexpected("--save-frame needs a file name");
  if (auto move = optional(values, "--move")) {
    // The split is at the first comma, so in 10,20,30 the second part is "20,30", which number
    // refuses. Without a comma both parts stay empty and the same message covers it. No space is
    // allowed around the comma.
    const auto comma = move->find(',');
    std::optional<int> x, y;
    if (comma != std::string::npos) {
      x = number<int>(std::string_view(*move).substr(0, comma));
      y = number<int>(std::string_view(*move).substr(comma + 1));
    }
    // There is no upper bound here, as the size of the host's display is not known while parsing.
    if (!x || !y) return std::unexpected("--move takes X,Y in the host display's pixels, both 0 or more");
    command.move = PeerPoint{*x, *y};
  }
  if (auto sessions = optional(values, "--sessions")) {
    auto value = number<std::uint32_t>(*sessions);
    if (!value || *value == 0) return std::unexpected("--sessions takes a positive number");
    command.sessions = *value;
  }
  if (auto hold = optional(values, "--hold")) {
    auto value = number<std::uint32_t>(*hold);
    // Zero is accepted here, unlike for --frames and --sessions.
    if (!value) return std::unexpected("--hold takes a number of seconds");
    command.holdSeconds = *value;
  }
  auto files = fileCommand(values);
  if (!files) return std::unexpected(files.error());
  command.files = *files;
  return command;
}

}  // namespace

// Splits the text into host and port and checks both. Port 0 is a valid result; callers that need
// a port to connect to must refuse it themselves, as remoteAddress does.
std::expected<PeerAddress, std::string> parsePeerAddress(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected("expected [IPv6]:PORT");
    // In [::1]:80 the closing bracket is at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("expected HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon, so ::1:80 leaves ::1 as the host. Without brackets that
    // text could also be a whole address with no port, so it is refused.
    if (host.find(':') != std::string_view::npos) return std::unexpected("an IPv6 address goes in brackets");
  }
  PeerAddress address{std::string(host), 0};
  // Must come before the address check, which accepts no names. localhost thus always means the
  // IPv4 loopback, never ::1.
  if (address.host == "localhost") address.host = "127.0.0.1";
  if (!isIPAddress(address.host)) return std::unexpected("the host must be an IP address or localhost");
  auto value = number<std::uint16_t>(port);
  if (!value) return std::unexpected("the port must be a number from 0 to 65535");
  address.port = *value;
  return address;
}

// Expects the arguments without the program's name, so the first one is the subcommand.
std::expected<PeerCommand, std::string> parsePeerCommandLine(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return std::unexpected("a subcommand is required: gateway, relay, observe, host or view");
  const std::string_view subcommand = arguments.front();
  if (subcommand == "--help" || subcommand == "-h" || subcommand == "help") return PeerHelpCommand{};
  const auto& table = optionsBySubcommand();
  auto known = table.find(subcommand);
  if (known == table.end()) return std::unexpected("unknown subcommand " + std::string(subcommand));

  Values values;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    // Help is recognised only where an option is expected: in --password --help it is the
    // password. It wins over mistakes later in the line, but not over one already reported.
    if (option == "--help" || option == "-h") return PeerHelpCommand{};
    if (!known->second.contains(option)) {
      // The argument may be a misplaced password; name it only when it looks like an option.
      if (!option.starts_with("--")) return std::unexpected("unexpected argument at position " + std::to_string(i));
      return std::unexpected(std::string(subcommand) + " does not take " + std::string(option));
    }
    if (i + 1 >= arguments.size()) return std::unexpected(std::string(option) + " needs a value");
    // The increment consumes the value, whatever it looks like, so the loop moves on two arguments
    // at a time. emplace keeps the first entry and returns false for a repeat.
    if (!values.emplace(option, arguments[++i]).second) {
      return std::unexpected(std::string(option) + " is given twice");
    }
  }
  if (subcommand == "gateway") return gatewayCommand(values);
  if (subcommand == "host") return hostCommand(values);
  if (subcommand == "relay" || subcommand == "observe") {
    // --listen is optional for these two; without it the address stays empty in the command.
    std::optional<PeerAddress> listen;
    if (auto given = optional(values, "--listen")) {
      auto address = parsePeerAddress(*given);
      if (!address) return std::unexpected("--listen: " + address.error());
      listen = *address;
    }
    if (subcommand == "relay") return PeerRelayCommand{listen};
    return PeerObserveCommand{listen};
  }
  // Only view is left at this point, as the table lookup refused unknown names. A subcommand added
  // to the table needs its own branch above, or it would be parsed as view.
  return viewCommand(values);
}

// The adjacent literals join into one string with static lifetime, so the returned view stays
// valid. The text is separate from the table in optionsBySubcommand, and a change to the options
// has to be made in both.
std::string_view peerUsage() {
  return "usage:\n"
         "  velmora-peer gateway --listen HOST:PORT [--tls-root ROOT.pem] [--codes FILE] [--cut-direct-after BYTES]\n"
         "                       [--managed-relay HOST:PORT]\n"
         "  velmora-peer relay [--listen HOST:PORT]\n"
         "  velmora-peer observe [--listen HOST:PORT]\n"
         "  velmora-peer host --gateway HOST:PORT [--password TEXT] [--approve yes|no] [--line-relay HOST:PORT]\n"
         "                    [--share FOLDER] [--share-access read|write]\n"
         "  velmora-peer view --gateway HOST:PORT --target CODE [--password TEXT] [--route AUTO|D|DP|R]\n"
         "                    [--codec h264|hevc] [--fps N] [--frames N] [--save-frame FILE.png] [--move X,Y]\n"
         "                    [--sessions N] [--hold SECONDS]\n"
         "                    [--list REMOTE | --download REMOTE --to LOCAL | --upload LOCAL --to REMOTE]\n"
         "relay and observe serve a line relay and a NAT observation service on 127.0.0.1 (a free port);\n"
         "--listen puts either at a given address and port (an installation's: relay 59989, observe 34783).\n"
         "--managed-relay brokers managed relay sessions and serves their node (relay-78, the installation's\n"
         "relay78Host) at HOST:PORT over TLS from the gateway's root; clients dial the node at port 43443.\n"
         "Route DP and AUTO need the installation's default gateway on one of its own ports (with TLS) and\n"
         "its NAT observation service (VELMORA_INSTALLATION_FILE names the installation settings).\n"
         "--move X,Y moves the host's pointer to pixel X,Y of the host's display.\n"
         "--sessions N holds N sessions one after another in this process; --hold SECONDS keeps it open\n"
         "that long after the last one (until stopped), after a \"held\" event.\n"
         "--share grants the folder (read-only unless --share-access write) with every approval; the file\n"
         "options of view run once the host grants it, print a receipt (name, size, sha256) per file and end.\n"
         "Every event is one JSON object per line on standard output.\n"
         "Exit status: 0 done as asked, 1 failed, 2 usage error, 3 not available in this build.\n";
}

}  // namespace velmora::peer
