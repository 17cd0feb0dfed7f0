/*
 * Adapts a TCP stream to the link interface by moving its state, receive and send callbacks onto
 * the transport's queue. Receiving is a loop with one request outstanding: a chunk goes to the
 * current reader, then the next one is requested. A failed read, the peer's close and a failed or
 * cancelled stream all meet in end(), which reports once; after close() nothing is reported.
 */
#include "KeloMacCore/Media/PSCViewerLink.hpp"

#include <optional>

#include "KeloMacCore/Media/PSCViewerTransportLimits.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"

namespace velmora {

namespace {

class StreamLink final : public PSCViewerLink, public std::enable_shared_from_this<StreamLink> {
 public:
  StreamLink(std::shared_ptr<AppleTCPStream> stream, DispatchQueue queue)
      : stream_(std::move(stream)), queue_(std::move(queue)) {}

  // Failures after the stream was ready end the link like a failed read.
  void watch() {
    // The link owns the stream and the stream keeps this handler, so a strong reference here would
    // keep both alive in a cycle.
    stream_->setStateHandler([weak = weak_from_this(), queue = queue_](NetworkConnectionState state,
                                                                        std::error_code error) {
      queue.async([weak, state, error] {
        if (auto self = weak.lock()) self->stateChanged(state, error);
      });
    });
  }

  void read(Reader reader) override {
    // Replaces the reader even while the loop runs. Only the first call starts receiving, since a
    // second loop would split the stream's bytes between two requests.
    reader_ = std::make_shared<const Reader>(std::move(reader));
    if (reading_ || closed_ || ended_) return;
    reading_ = true;
    receiveNext();
  }

  void write(Bytes bytes, WriteCompletion completion) override {
    // Adopted streams complete on the queue they were started on: hop back to ours.
    stream_->send(std::move(bytes), [queue = queue_, completion = std::move(completion)](std::error_code error) {
      queue.async([completion, error] {
        if (completion) completion(error);
      });
    });
  }

  void close() override {
    if (closed_) return;
    // Clearing the handler does not recall blocks already waiting on the queue; this flag makes
    // them do nothing.
    closed_ = true;
    reader_.reset();
    stream_->setStateHandler({});
    stream_->cancel();
  }

 private:
  void receiveNext() {
    stream_->receive(1, PSCViewerTransportLimits::receiveMaximum,
                     [weak = weak_from_this(), queue = queue_](std::optional<Bytes> content, bool isComplete,
                                                               std::error_code error) {
                       queue.async([weak, content = std::move(content), isComplete, error] {
                         if (auto self = weak.lock()) self->received(content, isComplete, error);
                       });
                     });
  }

  void received(const std::optional<Bytes>& content, bool isComplete, std::error_code error) {
    if (closed_ || ended_) return;
    if (content && !content->empty()) {
      // The reader may hand the link to the next stage, replacing itself.
      const auto reader = reader_;
      if (reader && reader->onBytes) reader->onBytes(*content);
      if (closed_ || ended_) return;
    }
    // Bytes that came along with an error or the stream's end were delivered above, so a final
    // chunk yields onBytes and then onEnd. If that chunk made the reader hand over, the new reader
    // hears the end.
    if (error) return end("receive: " + error.message());
    if (isComplete) return end("peer_closed");
    receiveNext();
  }

  void stateChanged(NetworkConnectionState state, std::error_code error) {
    if (state == NetworkConnectionState::failed) return end("tcp: " + error.message());
    if (state == NetworkConnectionState::cancelled) return end("tcp_cancelled");
  }

  void end(const std::string& reason) {
    if (closed_ || ended_) return;
    ended_ = true;
    // Holds the reader during the call, because onEnd may lead to close(), which drops reader_.
    const auto reader = reader_;
    if (reader && reader->onEnd) reader->onEnd(reason);
  }

  const std::shared_ptr<AppleTCPStream> stream_;
  const DispatchQueue queue_;
  std::shared_ptr<const Reader> reader_;
  bool reading_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<PSCViewerLink> PSCViewerLink::over(std::shared_ptr<AppleTCPStream> stream, DispatchQueue queue) {
  auto link = std::make_shared<StreamLink>(std::move(stream), std::move(queue));
  // Done after construction because weak_from_this() needs a shared_ptr that already owns the
  // object.
  link->watch();
  return link;
}

}  // namespace velmora
