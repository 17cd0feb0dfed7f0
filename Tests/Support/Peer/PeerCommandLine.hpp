#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::peer {

// An IP address (or "localhost") and a port.
struct PeerAddress {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const PeerAddress&) const = default;
};

enum class PeerRoute { automatic, direct, tcpPunch, relay };
enum class PeerCodec { h264, hevc };

// velmora-peer gateway --listen HOST:PORT [--tls-root ROOT.pem] [--codes FILE] [--cut-direct-after BYTES]
//   [--managed-relay HOST:PORT]
struct PeerGatewayCommand {
  PeerAddress listen;
  // Serve TLS with a certificate from a certificate authority made at start, whose root is
  // written here (for SSL_CERT_FILE); none: plain TCP.
  std::optional<std::string> tlsRoot;
  // The codes given, by device id, read at start and written at stop: a gateway started again
  // with the same file gives every device back its code, as one that keeps its records does.
  std::optional<std::string> codes;
  // The first direct session's host answer names a proxy in front of the host's listener, which
  // cuts that connection (with a reset) after this many bytes each way: a route that breaks
  // mid-session, for the viewer's recovery.
  std::optional<std::uint64_t> cutDirectAfter;
  // Broker managed relay sessions for registrations that ask for it, granting rooms on node
  // "relay-78" at this address, and serve that node here over TLS with a certificate from the
  // gateway's authority (needs tlsRoot). The installation's relay78Host names the same address.
  std::optional<PeerAddress> managedRelay;

  bool operator==(const PeerGatewayCommand&) const = default;
};

// velmora-peer host --gateway HOST:PORT [--password TEXT] [--approve yes|no] [--line-relay HOST:PORT]
//   [--share FOLDER] [--share-access read|write]
struct PeerHostCommand {
  PeerAddress gateway;
  std::optional<std::string> password;
  // Whether a request without a valid password is approved, as a user at the host would.
  bool approve = false;
  // Where relayed sessions register their room; none: they are refused.
  std::optional<PeerAddress> lineRelay;
  // The folder an approval shares with the viewer (absolute); none: no file transfer.
  std::optional<std::string> share;
  bool shareWritable = false;

  bool operator==(const PeerHostCommand&) const = default;
};

struct PeerPoint {
  int x = 0;
  int y = 0;

  bool operator==(const PeerPoint&) const = default;
};

// One file operation of a viewer, run once the host grants file transfer, instead of counting
// frames: list a remote folder, download a remote file or folder into a local folder, or upload a
// local file or folder into a remote folder.
struct PeerFileCommand {
  enum class Kind { list, download, upload };
  Kind kind = Kind::list;
  std::string remote;                // the folder listed, the item downloaded, the folder uploaded into
  std::optional<std::string> local;  // the folder downloaded into, the item uploaded

  bool operator==(const PeerFileCommand&) const = default;
};

// velmora-peer view --gateway HOST:PORT --target CODE [--password TEXT] [--route AUTO|D|DP|R]
//   [--codec h264|hevc] [--fps N] [--frames N] [--save-frame FILE.png] [--move X,Y]
//   [--list REMOTE | --download REMOTE --to LOCAL | --upload LOCAL --to REMOTE]
struct PeerViewCommand {
  PeerAddress gateway;
  std::string target;
  std::optional<std::string> password;
  PeerRoute route = PeerRoute::automatic;
  PeerCodec codec = PeerCodec::h264;
  std::uint8_t fps = 30;
  std::uint32_t frames = 60;
  std::optional<std::string> saveFrame;
  std::optional<PeerPoint> move;  // in the host display's pixels
  std::optional<PeerFileCommand> files;
  std::uint32_t sessions = 1;  // one after another in this process
  std::uint32_t holdSeconds = 0;  // staying open after the last session, for a memory reading

  bool operator==(const PeerViewCommand&) const = default;
};

struct PeerHelpCommand {
  bool operator==(const PeerHelpCommand&) const = default;
};

// velmora-peer relay [--listen HOST:PORT]: a line relay, as the relayed route needs; on
// 127.0.0.1 at a free port unless told where (an installation's line relay has a fixed port).
struct PeerRelayCommand {
  std::optional<PeerAddress> listen;

  bool operator==(const PeerRelayCommand&) const = default;
};

// velmora-peer observe [--listen HOST:PORT]: a NAT observation service, as route DP needs; on
// 127.0.0.1 at a free port unless told where (an installation's is at 34783).
struct PeerObserveCommand {
  std::optional<PeerAddress> listen;  // as relay --listen

  bool operator==(const PeerObserveCommand&) const = default;
};

using PeerCommand = std::variant<PeerGatewayCommand, PeerHostCommand, PeerViewCommand, PeerHelpCommand,
                                 PeerRelayCommand, PeerObserveCommand>;

// What the driver's exit status says.
enum class PeerExit : int {
  done = 0,         // the run did what was asked
  failed = 1,       // it ran, but did not do what was asked (refused, ended early, too few frames)
  usage = 2,        // the command line is wrong
  unavailable = 3,  // this build cannot do it yet
};

// Parses the arguments after the program name. The error text names the option at fault and
// never repeats a password.
std::expected<PeerCommand, std::string> parsePeerCommandLine(std::span<const std::string_view> arguments);

// HOST:PORT, or [IPv6]:PORT; the host must be an IP address or "localhost".
std::expected<PeerAddress, std::string> parsePeerAddress(std::string_view text);

std::string_view peerUsage();

}  // namespace velmora::peer
