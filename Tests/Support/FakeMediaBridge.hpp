#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/TestCertificates.hpp"

namespace velmora {
class WebE2ECipher;
}

namespace velmora::testing {

// The gateway's media bridge as a browser viewer's side sees it: a TLS server (port 0, the
// given certificate) that reads the host's hello line, answers it, then reads length-prefixed
// frames, opens them with the browser's cipher when one is set and decodes the H.264 they carry.
// It can send the host anything (frames, raw bytes) and close the connection. Everything runs on
// a thread of its own; the test waits on it with bounded waits.
class FakeMediaBridge {
 public:
  struct Options {
    TestIdentity tls{};
    std::string listenAddress = "127.0.0.1";
    // Sent once the hello line has arrived; none: nothing is sent.
    std::optional<std::string> answer = std::string("OK velmora.webmedia.v1\n");
    // The answer is sent in pieces of this many bytes (0: at once).
    std::size_t answerPiece = 0;
    // Bytes sent right behind the answer, in the same write.
    Bytes afterAnswer{};
  };

  struct Record {
    std::size_t connections = 0;
    std::string serverName;             // SNI of the last connection
    std::optional<JSONValue> hello;     // the parsed hello line
    std::string helloText;              // the hello line as received, without its newline
    std::size_t frames = 0;             // frames received after the hello
    std::size_t keyframes = 0;
    std::size_t unopened = 0;           // frames the cipher refused, or malformed messages
    std::size_t pictures = 0;           // pictures the decoder produced
    std::optional<ApplePixelBuffer> lastPicture;  // BGRA
    bool closed = false;                // the last connection ended
  };

  explicit FakeMediaBridge(Options options);
  ~FakeMediaBridge();
  FakeMediaBridge(const FakeMediaBridge&) = delete;
  FakeMediaBridge& operator=(const FakeMediaBridge&) = delete;

  std::uint16_t port() const;
  // The browser's cipher: frames are opened with it and sendMessage() seals with it.
  void setCipher(std::shared_ptr<WebE2ECipher> cipher);
  // A message to the host, length-prefixed (and sealed with a cipher set).
  void sendMessage(const Bytes& message);
  void sendRaw(Bytes bytes);
  void close();

  Record record() const;
  bool waitUntil(const std::function<bool(const Record&)>& condition,
                 std::chrono::milliseconds wait = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::testing
