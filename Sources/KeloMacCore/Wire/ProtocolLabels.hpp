#pragma once

#include <cstdint>
#include <string_view>

// Every fixed label, tag and magic that the key derivations, proofs, bindings and byte-level
// handshakes mix in. They are part of the protocol: every installation and every peer uses exactly
// these bytes, so a change here is a protocol change.
namespace velmora::ProtocolLabels {

using namespace std::string_view_literals;

// Gateway-negotiated sessions.
inline constexpr std::string_view bindingVersion = "bind-v1"sv;
inline constexpr std::string_view sessionMaster = "session-master"sv;
inline constexpr std::string_view verification = "verification-code-v1"sv;
// Role tags: the gateway proofs, the socket handshake proofs, the web proofs and the socket
// authentication proofs all start with these.
inline constexpr std::string_view viewerRole = "viewer"sv;
inline constexpr std::string_view hostRole = "host"sv;

// Per-socket key schedule.
inline constexpr std::string_view socketKey = "psc-socket-key"sv;
inline constexpr std::string_view hostToViewer = "host-to-viewer"sv;
inline constexpr std::string_view viewerToHost = "viewer-to-host"sv;
// Opens the host's first handshake message; also names the protocol version.
inline constexpr std::string_view socketMagic = "QVE2E1\0\0"sv;

// Web viewers.
inline constexpr std::string_view webBindingVersion = "web-bind-v1"sv;
inline constexpr std::string_view webHostToViewer = "web-host-viewer"sv;
inline constexpr std::string_view webViewerToHost = "web-viewer-host"sv;
inline constexpr std::string_view webMessageMagic = "QWE\x01"sv;

// Socket authentication and hole punching.
inline constexpr std::string_view socketAuthChallengeTag = "QVAUTH\0\0"sv;
inline constexpr std::string_view punchMarker = "qvpunch1"sv;
inline constexpr std::uint64_t punchTokenOffsetBasis = 0x6b656c6f70756e63ULL;
inline constexpr std::uint64_t fnv1a64Prime = 0x00000100000001b3ULL;

static_assert(bindingVersion.size() == 7);
static_assert(sessionMaster.size() == 14);
static_assert(verification.size() == 20);
static_assert(viewerRole.size() == 6);
static_assert(hostRole.size() == 4);
static_assert(socketKey.size() == 14);
static_assert(hostToViewer.size() == 14);
static_assert(viewerToHost.size() == 14);
static_assert(socketMagic.size() == 8);
static_assert(webBindingVersion.size() == 11);
static_assert(webHostToViewer.size() == 15);
static_assert(webViewerToHost.size() == 15);
static_assert(webMessageMagic.size() == 4);
static_assert(socketAuthChallengeTag.size() == 8);
static_assert(punchMarker.size() == 8);

}  // namespace velmora::ProtocolLabels
