#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora::test {

class ScriptedHostViewer;

// The viewer's side of the file conversation, scripted step by step by a test: raw requests, and
// uploads and downloads that can be made to misbehave. Speaks through any link: a real host
// transport (`over`) or a service fed directly.
class ScriptedFileViewer {
 public:
  using Send = std::function<bool(Bytes message)>;
  using Receive = std::function<std::optional<Bytes>(std::chrono::milliseconds timeout)>;
  using Message = PSCFileWire::Message;
  static constexpr std::chrono::milliseconds defaultTimeout{10000};

  ScriptedFileViewer(Send send, Receive receive) : send_(std::move(send)), receive_(std::move(receive)) {}
  // File messages as PSC type 0x26 on channel 0 of a streaming viewer's connection; other
  // messages of the host are skipped.
  static ScriptedFileViewer over(ScriptedHostViewer& viewer);

  bool send(ByteView message);
  std::optional<Message> next(std::chrono::milliseconds timeout = defaultTimeout);
  // Sends and returns the next message of the host.
  std::optional<Message> request(ByteView message);
  // The code of a refusal (0x85) or result (0x86); nullopt for anything else.
  static std::optional<std::uint32_t> code(const Message& message);

  // Delete, make folder or rename: the code of the answer (0x86, or 0x85 for a malformed request).
  std::optional<std::uint32_t> operation(std::uint8_t type, const std::string& first, const std::string& second = {});

  struct Upload {
    std::uint16_t job = 1;
    std::string folder = "/";
    std::string name;
    Bytes data;
    std::optional<std::uint32_t> completionCRC;  // default: the data's
    enum class Fault { none, repeatChunk, skipChunk, shortFirstChunk } fault = Fault::none;
    std::optional<std::uint64_t> stopAfter;  // stop sending once this many bytes were acknowledged
  };
  // Success once a request after the completion is answered without a refusal for the job;
  // otherwise the refusal's code (0 when the conversation broke off, or when stopped on purpose).
  std::expected<void, std::uint32_t> upload(const Upload& upload);

  struct Download {
    std::string path;
    std::optional<std::uint64_t> stopAckingAfter;  // stop acknowledging; wait for the host's refusal
  };
  // The verified file, or the refusal's code (0 when the conversation broke off).
  std::expected<Bytes, std::uint32_t> download(const Download& download);

 private:
  Send send_;
  Receive receive_;
};

}  // namespace velmora::test
