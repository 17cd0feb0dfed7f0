#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "KeloMacCore/Host/HostTransportLink.hpp"
#include "KeloMacCore/Host/HostTransportPeer.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"

namespace velmora::test {

// The host transport as its collaborators see it, in memory and on the test's thread: the test
// decides which socket is current, whether the viewer streams and whether the budget has room,
// and sees every send. Sends complete, and posted work runs, only when the test says so; once
// `ended` is set posted work runs as the transport's end leaves it (orphaned).
class FakeHostTransportLink final : public HostTransportLink {
 public:
  struct Sent {
    PeerRef peer;
    std::uint8_t type = 0;
    std::uint8_t channel = 0;
    std::uint16_t flags = 0;
    Bytes body;
    bool budgeted = true;
    Work written;
    Work rejected;  // unbudgeted only
  };

  Post poster() override {
    return [posted = posted_](Work work, Work orphaned) {
      posted->push_back({std::move(work), std::move(orphaned)});
    };
  }
  // Runs what was posted, in order, including what that posts.
  std::size_t pump() {
    std::size_t ran = 0;
    while (!posted_->empty()) {
      auto next = std::move(posted_->front());
      posted_->erase(posted_->begin());
      if (!ended) {
        next.first();
      } else if (next.second) {
        next.second();
      }
      ++ran;
    }
    return ran;
  }

  bool current(const PeerRef& peer) const override { return !stopped && peer && peer == viewer; }
  std::optional<Streaming> streaming() const override {
    if (stopped || !isStreaming || !viewer) return std::nullopt;
    return Streaming{viewer, stream};
  }
  bool fits(const PeerRef&, std::size_t, bool video) const override { return video ? videoRoom : room; }
  bool budgetIdle() const override { return idle; }
  void send(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags, Bytes body,
            Work written) override {
    sent.push_back({peer, type, channel, flags, std::move(body), true, std::move(written), nullptr});
  }
  bool sendUnbudgeted(const PeerRef& peer, std::uint8_t type, Bytes body, Work rejected, Work written) override {
    if (unframeable) return false;
    sent.push_back({peer, type, 0, 0, std::move(body), false, std::move(written), std::move(rejected)});
    return true;
  }
  void readMessage(const PeerRef& peer) override { reads.push_back(peer); }
  void announceWithdrawal() override { ++withdrawals; }
  bool filesWaiting() const override { return filesAhead; }
  void fail() override { ++failures; }

  // The socket took send i.
  void written(std::size_t i) {
    if (sent.at(i).written) sent.at(i).written();
  }
  // The socket is replaced by another: what was bound to the old one is stale.
  void replaceViewer() { viewer = std::make_shared<HostTransportPeer>(); }

  PeerRef viewer = std::make_shared<HostTransportPeer>();
  // H.264 at 1280x720 of a 1920x1080 display, revision 1.
  AppleHostStreamContext stream{*AppleHostVideoPlan::make(1920, 1080, 1280, 720, *PSCViewerOptions::make(0, 30, 2, 0, 8)),
                                1, AppleHostDisplay{}, 0, 1};
  bool isStreaming = true;
  bool stopped = false;
  bool ended = false;
  bool room = true;
  bool videoRoom = true;
  bool idle = true;
  bool filesAhead = false;
  bool unframeable = false;

  std::vector<Sent> sent;
  std::vector<PeerRef> reads;
  int withdrawals = 0;
  int failures = 0;

 private:
  std::shared_ptr<std::vector<std::pair<Work, Work>>> posted_ = std::make_shared<std::vector<std::pair<Work, Work>>>();
};

}  // namespace velmora::test
