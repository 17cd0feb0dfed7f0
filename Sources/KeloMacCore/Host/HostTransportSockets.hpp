#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Host/PSCHostStream.hpp"
#include "KeloMacCore/Platform/DispatchAsio.hpp"

namespace velmora {

class AppleTCPStream;

// An accepted listener socket. Every socket operation runs on the transport's strand.
class HostTCPStream final : public PSCHostStream, public std::enable_shared_from_this<HostTCPStream> {
 public:
  HostTCPStream(asio::ip::tcp::socket socket, DispatchStrand strand);

  void start(StateHandler handler) override;
  void clearStateHandler() override;
  bool ready() const override;
  void receive(std::size_t count, Received done) override;
  void send(Bytes bytes, std::function<void(bool)> done) override;
  void cancel() override;

 private:
  struct Reading {
    Bytes bytes;  // the message, `filled` of it read
    std::size_t filled = 0;
    Received done;
  };
  struct Writing {
    Bytes bytes;
    std::size_t written = 0;
    std::function<void(bool)> done;
  };

  void readOn();
  void writeOn();
  void finishRead(bool read);
  void finishWrite(bool written);

  asio::ip::tcp::socket socket_;
  DispatchStrand strand_;
  StateHandler handler_;
  bool cancelled_ = false;
  // What a read brought beyond the message asked for: the next messages' first bytes. A small
  // message (a header, an acknowledgement) then costs no read of its own.
  Bytes ahead_;
  std::size_t aheadAt_ = 0;
  std::size_t aheadEnd_ = 0;
  std::optional<Reading> reading_;
  std::deque<Writing> writes_;  // the front one is being written
};

// A stream nominated by route DP's race. Its completions arrive on the race's queue; the
// transport brings them onto its own.
class PunchedHostStream final : public PSCHostStream {
 public:
  explicit PunchedHostStream(std::shared_ptr<AppleTCPStream> stream);

  // Connected already: the race started it.
  void start(StateHandler handler) override;
  void clearStateHandler() override;
  bool ready() const override;
  void receive(std::size_t count, Received done) override;
  void send(Bytes bytes, std::function<void(bool)> done) override;
  void cancel() override;

 private:
  std::shared_ptr<AppleTCPStream> stream_;
};

// Route D's listener; its acceptor lives on the transport's strand.
struct HostListener {
  explicit HostListener(DispatchStrand strand) : strand(strand), acceptor(strand) {}
  DispatchStrand strand;
  asio::ip::tcp::acceptor acceptor;

  static void close(const std::shared_ptr<HostListener>& listener);
};

}  // namespace velmora
