/*
 * Turns gateway events from a browser viewer into one admission at a time. receive() filters each
 * event and routes it: a connect request becomes the shared request_ and a prompt for the local
 * user, approve() answers it with a session token and a permit, and the media offer that follows
 * is handed to prepare_. The steps must come in that order, since an offer before the approval is
 * ignored. One timer bounds each wait, and finish() or clear() undoes what the request holds. Work
 * that comes back later carries weak pointers and counts only while its request is still request_.
 */
#include "KeloMacCore/Host/KeloWebIncomingHost.hpp"

#include <limits>
#include <utility>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Host/AppleWebMedia.hpp"
#include "KeloMacCore/Host/KeloProofFailureLimiter.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Wire/WebE2E.hpp"

namespace velmora {

namespace {

using Failure = KeloIncomingFailure;

constexpr std::string_view mediaMode = "webrtc-bridge";

// Zeroes before clearing: after clear() the size is 0 and nothing would be overwritten. An empty
// string passes through unchanged.
void wipe(std::string& text) {
  secureZero(text.data(), text.size());
  text.clear();
}

// What the password check after the user's approval reads of a request, and nothing else of it.
JSONValue pausedCopy(const JSONValue& data) {
  // A fresh object, so the paused request does not hold on to the rest of the browser's message
  // until the user answers. Keys the request lacks are simply left out.
  JSONValue::Object kept;
  for (std::string_view key : {"requestId", "webViewerId", "webE2e", "passwordHash"}) {
    if (const JSONValue* value = data.find(key)) kept.emplace(std::string(key), *value);
  }
  return JSONValue(std::move(kept));
}

// The bare hash stands for the password, and the proof can be guessed against offline: both are
// wiped, not merely freed.
void wipeOffer(std::optional<JSONValue>& offer) {
  // A hash or proof that is not a string is dropped with the offer. Afterwards the optional is
  // empty, so a second call does nothing.
  if (!offer) return;
  if (JSONValue* hash = offer->find("passwordHash")) {
    if (std::string* text = hash->asString()) wipe(*text);
  }
  if (JSONValue* e2e = offer->find("webE2e")) {
    if (JSONValue* proof = e2e->find("proof")) {
      if (std::string* text = proof->asString()) wipe(*text);
    }
  }
  offer.reset();
}

}  // namespace

// One browser's request from its arrival to its end. It moves from waiting (approved and started
// false) to approved (token and permit exist) to started (a media offer was taken). It is held by
// shared_ptr because callbacks tell a current request from an ended one by comparing pointers, not
// by its ids.
struct KeloWebIncomingHost::Request {
  std::uint32_t bridge = 0;
  std::string id;
  std::string viewer;
  KeloIncomingPrompt prompt;
  // Empty when the browser made no end-to-end offer, and while a paused password is still
  // unchecked.
  std::optional<WebE2E> crypto;
  // Null until approve() creates it, so permitted() is false for a request that still waits.
  std::shared_ptr<KeloIncomingAuthorization> permit;
  std::shared_ptr<AppleWebHostResource> resource;
  // Hex text from approve() on; wiped once the media request has its copy, or by clear().
  std::string token;
  // Taken once, when the request arrives. The approval names this host and the media offer is
  // compared with it, so a later change of gateway cannot split the two.
  std::string bridgeHost;
  KeloIncomingBrowser browser;
  // The request's data while its password waits unchecked for the user (password logins paused).
  std::optional<JSONValue> pausedOffer;
  // Also picks the goodbye: an approved request ends with "web.session.close", one still waiting
  // with "web.session.rejected".
  bool approved = false;
  bool started = false;

  // All three must match: another viewer behind the same bridge, or a new request of the same
  // viewer, is a different request.
  bool same(std::uint32_t otherBridge, const std::string& otherID, const std::string& otherViewer) const {
    return bridge == otherBridge && id == otherID && viewer == otherViewer;
  }
  bool permitted() const { return permit && permit->valid(); }
  // What is published of this request: its prompt, marked as a browser's.
  KeloIncomingState marked(KeloIncomingState state) const {
    state.browser = browser;
    return state;
  }
};

// What a passed check yields. Success with proves false means that the policy accepted a request
// without a password, which then still needs the user; proves true admits it at once.
struct KeloWebIncomingHost::CheckedPassword {
  std::optional<WebE2E> crypto;
  bool proves = false;
};

// Fills in the defaults for hooks that were not given. A clock passed in must outlive this host,
// because the limiter made here refers to it.
KeloWebIncomingHost::KeloWebIncomingHost(Configuration configuration)
    : queue_(std::move(configuration.queue)),
      policy_(std::move(configuration.policy)),
      onState_(std::move(configuration.onState)),
      send_(std::move(configuration.send)),
      prepare_(configuration.prepare ? std::move(configuration.prepare) : AppleWebMedia::prepareHook()),
      timeout_(configuration.timeout),
      gatewayHost_(std::move(configuration.gatewayHost)),
      proofFailures_(configuration.proofFailures
                         ? std::move(configuration.proofFailures)
                         : std::make_shared<KeloProofFailureLimiter>(configuration.clock ? *configuration.clock
                                                                                          : SystemClock::shared())),
      random_(configuration.random ? std::move(configuration.random) : SecureRandom::bytes) {}

// The object must be owned by a shared_ptr, since timers, sends and media callbacks use
// weak_from_this(). The private constructor rules out std::make_shared.
std::shared_ptr<KeloWebIncomingHost> KeloWebIncomingHost::make(Configuration configuration) {
  return std::shared_ptr<KeloWebIncomingHost>(new KeloWebIncomingHost(std::move(configuration)));
}

// Ends without a word to the browser or the state handler. The permit is revoked before the
// resource stops, so an authorized send still queued is refused when its predicate runs.
KeloWebIncomingHost::~KeloWebIncomingHost() {
  if (timer_) timer_->cancel();
  if (request_) {
    if (request_->permit) request_->permit->revoke(false);
    if (request_->resource) request_->resource->stop();
    wipe(request_->token);
    wipeOffer(request_->pausedOffer);
  }
}

// ---------------------------------------------------------------- checks

std::optional<std::uint32_t> KeloWebIncomingHost::code(const JSONValue* value) {
  // Empty for anything that is not a nine-digit code, including null, fractions and negative
  // numbers. Callers treat that as an unusable message.
  if (!value) return std::nullopt;
  std::uint64_t number = 0;
  if (value->isInteger()) {
    const auto integer = *value->asInteger();
    // Checked while still signed, so the cast below cannot turn a negative number into a large
    // positive one.
    if (integer < 0 || integer > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    number = static_cast<std::uint64_t>(integer);
  } else if (const std::string* text = value->asString()) {
    std::string_view digits = *text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Ten digits at most keep the sum below 10,000,000,000, far inside 64 bits, so the loop cannot
    // overflow.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The value decides, not the length of the text: "+123456789" and "0123456789" both give
  // 123456789, while "012345678" gives 12345678 and is refused.
  if (number < 100'000'000 || number > 999'999'999) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Protocol, host and port must all match exactly. An empty host refuses every bridge, so an
// unknown gateway address cannot be matched by a browser that names an empty one.
bool KeloWebIncomingHost::validBridge(const JSONValue::Object& bridge, std::string_view host) {
  const JSONValue value(bridge);
  const std::string* protocol = value.findString("protocol");
  const std::string* named = value.findString("host");
  const JSONValue* port = value.find("port");
  return protocol && *protocol == mediaProtocol && named && !host.empty() && *named == host && port &&
         port->isInteger() && *port->asInteger() == mediaPort;
}

std::string KeloWebIncomingHost::bridgeHost() const {
  return gatewayHost_ ? gatewayHost_() : KeloGatewayEndpoint::host();
}

// ---------------------------------------------------------------- receiving

bool KeloWebIncomingHost::receive(const GatewayEvent& event, std::optional<std::uint32_t> host, bool trusted,
                                  bool otherBusy) {
  // True means consumed, not accepted: every "web." event is taken here, and one that fails a
  // check below is dropped without an answer.
  if (!event.event.starts_with("web.")) return false;
  if (!host || !trusted) return true;
  const JSONValue::Object* fields = event.data.asObject();
  if (!fields) return true;
  const auto bridge = code(event.data.find("srcUniqueId"));
  // A message that claims to come from this device's own code is ignored.
  if (!bridge || *bridge == *host) return true;
  const std::string* id = event.data.findString("requestId");
  if (!id || !WebE2E::identifier(*id, WebE2E::maxRequestID)) return true;
  const std::string* viewer = event.data.findString("webViewerId");
  if (!viewer || !WebE2E::identifier(*viewer, WebE2E::maxViewerID)) return true;
  // The destination may be left out. If present it must be this host's code; one that does not
  // parse gives an empty optional, which differs from host and is dropped too.
  if (const JSONValue* destination = event.data.find("destUniqueId"); destination && code(destination) != host)
    return true;
  // Limits the number of top-level fields and, by encoding the event again under maxEventBytes,
  // its total size, before its contents are used any further.
  if (fields->size() > maxFields || !GatewayWire::encode(event, maxEventBytes)) return true;

  if (event.event == "web.viewer.connectRequest") {
    connectRequest(event.data, *bridge, *host, *id, *viewer, otherBusy);
    return true;
  }
  // Everything but a connect request must belong to the current request, so a late close of an
  // earlier one cannot end this one.
  if (!request_ || !request_->same(*bridge, *id, *viewer)) return true;
  if (event.event == "web.session.close" || event.event == "web.session.rejected") {
    // The browser ended it, so nothing is sent back. Clearing first means that the state handler
    // already finds the host free.
    clear(request_);
    publish(KeloIncomingState::ended());
  } else if (event.event == "web.rtc.offer") {
    mediaOffer(event.data);
  }
  return true;
}

void KeloWebIncomingHost::connectRequest(const JSONValue& data, std::uint32_t bridge, std::uint32_t host,
                                         const std::string& id, const std::string& viewer, bool otherBusy) {
  // Neither answered nor counted again: a repeat must not raise a second prompt, restart the timer
  // or check the password twice.
  if (request_ && request_->same(bridge, id, viewer)) return;  // a repeat

  // Addresses refusals; never stored.
  Request reply;
  reply.bridge = bridge;
  reply.id = id;
  reply.viewer = viewer;
  const auto refuse = [&](std::string_view reason) {
    status("web.session.rejected", reply, {{"reason", std::string(reason)}}, false);
  };
  // Comes before any password work, so a request refused as busy neither costs a proof check nor
  // counts as a failed one.
  if (otherBusy || request_) return refuse("busy");
  // Set only after the busy check, because the running request's messages name host_ as their
  // sender.
  host_ = host;

  // While password logins are paused a password is not checked: the request asks the local user
  // like one without a password, and the password is checked once the user approved it.
  const JSONValue* offer = data.find("webE2e");
  // An end-to-end offer takes precedence: when one is present a bare hash beside it is not looked
  // at, just as in checkPassword().
  const std::string* offered = offer ? offer->findString("proof") : data.findString("passwordHash");
  const bool offersPassword = offered && !offered->empty();
  // Without a password the limiter is not asked, so a lockout or pause does not hold back requests
  // that only want the user's approval.
  const auto verdict = offersPassword ? proofFailures_->verdict(bridge) : KeloProofFailureLimiter::Verdict::check;
  // A locked-out viewer's proof is not even checked, so that guessing learns nothing meanwhile.
  if (verdict == KeloProofFailureLimiter::Verdict::refuse)
    return refuse(offer ? "web_e2e_auth_failed" : rawValue(Failure::authFailed));
  const bool paused = verdict == KeloProofFailureLimiter::Verdict::pause;

  std::optional<WebE2E> crypto;
  bool proves = false;
  if (!paused) {
    // Runs without a password as well: the end-to-end keys come from here, and the policy may
    // refuse a request that brings none.
    auto checked = checkPassword(data, bridge, host);
    if (!checked) return refuse(checked.error());
    crypto = std::move(checked->crypto);
    proves = checked->proves;
    const std::string* mode = data.findString("authMode");
    // A browser that insists on password login is turned away here instead of falling back to the
    // user's prompt.
    if (mode && *mode == "password" && !proves) return refuse(rawValue(Failure::passwordRequired));
  }

  const auto promptID = UUID::random();
  if (!promptID) return refuse(rawValue(Failure::transportFailed));
  // The strings move out of reply here, so refuse() must not be used below this line; later
  // failures go through finish().
  auto request = std::make_shared<Request>(std::move(reply));
  request->prompt = KeloIncomingPrompt{*promptID, 0, bridge, host, SessionRouteMode::relay};
  // Read before crypto is moved on the next line. While passwords are paused there is no crypto
  // yet, and approve() fills this in.
  request->browser = KeloIncomingBrowser{crypto ? crypto->verificationCode() : std::string(), crypto && crypto->cipher()};
  request->crypto = std::move(crypto);
  if (paused) request->pausedOffer = pausedCopy(data);
  request->bridgeHost = bridgeHost();
  // Current from here on. The sends, the published state and the timer below all depend on
  // request_ being this request.
  request_ = request;
  status("web.session.pending", *request, {{"ok", true}, {"stage", "waiting_host_approval"}}, false);
  auto asking = request->marked(KeloIncomingState::awaitingApproval(request->prompt));
  asking.passwordsPaused = paused;
  publish(asking);
  arm(request, Failure::approvalTimeout);
  // A valid password admits without asking the user.
  if (proves) approve(request->prompt.id);
}

void KeloWebIncomingHost::mediaOffer(const JSONValue& data) {
  const auto request = request_;
  // Offers before the approval and repeats after the first accepted one are ignored without ending
  // the session.
  if (!request->approved || request->started) return;
  const JSONValue::Object* bridge = data.findObject("mediaBridge");
  if (!bridge || !validBridge(*bridge, request->bridgeHost))
    return finish(request, Failure::unsupportedTransport, "encrypted_bridge_required");
  // Set before the media is prepared, so a second offer cannot start a second resource.
  request->started = true;
  // The permit can have been revoked since the approval.
  if (!request->permitted()) return finish(request, Failure::authorizationClosed);
  publish(request->marked(KeloIncomingState::preparing(request->prompt)));
  // Restarts the wait: media must reach the sending state within the timeout, otherwise the
  // request ends as a transport failure.
  arm(request, Failure::transportFailed);

  // Weak on purpose. The request owns the resource, and a resource holding callbacks that own the
  // request would keep both alive for good.
  const std::weak_ptr<KeloWebIncomingHost> weak = weak_from_this();
  const std::weak_ptr<Request> weakRequest = request;
  // May be called from any queue. The queue is captured by value, so the hop works even when the
  // host is already gone.
  auto onActivity = [weak, weakRequest, queue = queue_](KeloIncomingActivity activity) {
    queue.async([weak, weakRequest, activity] {
      auto self = weak.lock();
      auto request = weakRequest.lock();
      if (!self || !request || self->request_ != request || !request->permitted()) return;
      // Media flows: nothing is left to wait for.
      if (std::holds_alternative<KeloIncomingActivity::Sending>(activity.value)) self->cancelTimer();
      self->publish(request->marked(KeloIncomingState::active(request->prompt, activity)));
    });
  };
  // Needs no identity check of its own, since finish() ignores a request that is no longer
  // current.
  auto onFailure = [weak, weakRequest, queue = queue_](KeloIncomingFailure failure) {
    queue.async([weak, weakRequest, failure] {
      auto self = weak.lock();
      auto request = weakRequest.lock();
      if (self && request) self->finish(request, failure);
    });
  };
  AppleWebMediaRequest media{request->permit, request->id, request->token,
                             request->crypto ? request->crypto->cipher() : nullptr, request->bridgeHost};
  // The media request has its copy by now, so the one kept here is wiped at once.
  wipe(request->token);
  request->resource = prepare_(std::move(media), std::move(onActivity), std::move(onFailure));
  // A moved-from string is valid but its contents are unspecified, so any rest of the token is
  // wiped here.
  wipe(media.token);
  status("web.rtc.pending", *request, {{"ok", true}, {"stage", "media_sender_pending"}, {"mediaMode", mediaMode}},
         true);
}

// ---------------------------------------------------------------- the local user's answers

bool KeloWebIncomingHost::owns(const UUID& promptID) const { return request_ && request_->prompt.id == promptID; }

// Empty after the approval even though the request is still running; busy() covers that time.
std::optional<UUID> KeloWebIncomingHost::waitingPrompt() const {
  if (!request_ || request_->approved) return std::nullopt;
  return request_->prompt.id;
}

std::expected<KeloWebIncomingHost::CheckedPassword, std::string> KeloWebIncomingHost::checkPassword(
    const JSONValue& data, std::uint32_t bridge, std::uint32_t host) {
  // Used twice: on arrival, and by approve() for a request whose password was paused. It only
  // reads the data, so the caller wipes its own copy.
  CheckedPassword checked;
  std::string password;
  if (const JSONValue* offer = data.find("webE2e")) {
    const std::string* proof = offer->findString("proof");
    const bool proves = proof && !proof->empty();
    auto made = WebE2E::create(*data.asObject(), host, policy_.candidates());
    if (!made) {
      // Only a proof that was offered and did not match counts as a guess. Other errors do not
      // bring the viewer closer to a lockout.
      if (proves && made.error() == SessionE2EError::authFailed) proofFailures_->failed(bridge);
      // One reason for every failed offer, so the browser is not told which part was wrong.
      return std::unexpected("web_e2e_auth_failed");
    }
    checked.crypto = std::move(*made);
    password = std::string(checked.crypto->password());
  } else if (const std::string* hash = data.findString("passwordHash")) {
    // The bare hash stands for the password itself: limited like a proof, never logged.
    password = *hash;
  }
  // Decided by the password that came out of the check, so an empty hash counts as no password.
  checked.proves = !password.empty();
  // Asked with an empty password too: the policy decides whether a request without one may go on
  // to the user.
  if (auto refused = policy_.authenticate(password)) {
    if (checked.proves && *refused == Failure::authFailed) proofFailures_->failed(bridge);
    wipe(password);
    return std::unexpected(std::string(rawValue(*refused)));
  }
  if (checked.proves) proofFailures_->succeeded(bridge);
  wipe(password);
  return checked;
}

void KeloWebIncomingHost::approve(const UUID& promptID) {
  // A copy, not a reference: finish() resets request_ while this function still uses the request.
  const auto request = request_;
  // Ignores an answer to an older prompt and a second approval of the same one, which would
  // otherwise draw another token.
  if (!request || request->prompt.id != promptID || request->approved) return;
  // Taken out of the request, so clear() no longer reaches it and it has to be wiped here,
  // whatever the check says.
  if (auto offer = std::exchange(request->pausedOffer, std::nullopt)) {
    // Approved by the user: only now is the password checked, and without the right one no keys
    // can be agreed.
    auto checked = checkPassword(*offer, request->bridge, host_);
    wipeOffer(offer);
    if (!checked) return finish(request, Failure::authFailed, checked.error());
    request->crypto = std::move(checked->crypto);
    request->browser = KeloIncomingBrowser{request->crypto ? request->crypto->verificationCode() : std::string(),
                                           request->crypto && request->crypto->cipher()};
  }
  auto drawn = random_(tokenBytes);
  if (!drawn || drawn->size() != tokenBytes) return finish(request, Failure::transportFailed);
  // The 24 random bytes become 48 hex characters; the raw bytes are then zeroed, leaving the text
  // as the only form kept here.
  request->token = hexEncode(*drawn);
  secureZero(drawn->data(), drawn->size());
  // Only after the token exists: a failure above still ends as a rejection, one below as a close.
  request->approved = true;
  // Must precede the sends below, whose predicate lets them out only while this permit is valid.
  request->permit = KeloIncomingAuthorization::webCapture(request->prompt);

  JSONValue::Object body{
      {"ok", true},
      {"stage", "approved"},
      {"sessionId", "web-" + request->id},
      {"sessionToken", request->token},
      {"tokenTtlSec", 120},
      {"transport", "webrtc"},
      {"directWebRtcSupported", false},
      {"directProtocol", 0},
      {"supportedMediaModes", JSONValue::Array{JSONValue(mediaMode)}},
      {"preferredMediaMode", mediaMode},
      {"activeMediaMode", mediaMode},
      {"mediaMode", mediaMode},
      {"webAudio", JSONValue::Object{{"available", false}, {"reason", "apple_host_view_only"}}},
      {"mediaBridge", JSONValue::Object{{"host", request->bridgeHost},
                                        {"port", mediaPort},
                                        {"protocol", mediaProtocol},
                                        {"codec", "h264"}}},
  };
  // Without an end-to-end offer both keys stay out of the answer.
  if (request->crypto) {
    body["webE2e"] = request->crypto->answer();
    body["webOpaqueE2e"] = request->crypto->cipher() ? 1 : 0;
  }
  status("web.session.approved", *request, std::move(body), true);
  status("web.permissions", *request, {{"mask", 0}, {"revision", 1}}, true);
  publish(request->marked(KeloIncomingState::preparing(request->prompt)));
  // Replaces the approval deadline: the browser now has one timeout to send its media offer.
  arm(request, Failure::transportFailed);
}

void KeloWebIncomingHost::reject(const UUID& promptID) {
  if (owns(promptID)) finish(request_, Failure::rejected);
}

// Ends the request from this side. The message goes out before clear(), while the request still
// has its data; the state handler is told even when the browser is not.
void KeloWebIncomingHost::reset(bool notifyPeer) {
  const auto request = request_;
  if (!request) return;
  if (notifyPeer)
    status(request->approved ? "web.session.close" : "web.session.rejected", *request, {{"reason", "host_closed"}},
           false);
  clear(request);
  publish(KeloIncomingState::ended());
}

// Drops the request without telling the browser or the state handler; the caller answers for both.
void KeloWebIncomingHost::clearRequest() {
  if (request_) clear(request_);
}

// ---------------------------------------------------------------- ending

void KeloWebIncomingHost::finish(const std::shared_ptr<Request>& request, KeloIncomingFailure failure,
                                 std::optional<std::string> reason) {
  // Makes late callbacks harmless: a timer, send or media failure of a request already ended or
  // replaced stops here.
  if (!request || request != request_) return;
  // Sent without authorization, since the permit is revoked on the next line and the goodbye would
  // otherwise be held back. It goes first because clear() empties the request.
  status(request->approved ? "web.session.close" : "web.session.rejected", *request,
         {{"reason", reason ? *reason : std::string(rawValue(failure))}}, false);
  clear(request);
  publish(KeloIncomingState::ended(failure));
}

void KeloWebIncomingHost::clear(const std::shared_ptr<Request>& request) {
  cancelTimer();
  // Revoked before the media stops, so nothing still queued under this permit is written
  // meanwhile.
  if (request->permit) request->permit->revoke(false);
  if (auto resource = std::exchange(request->resource, nullptr)) resource->stop();
  wipe(request->token);
  wipeOffer(request->pausedOffer);
  // Must stay last: callers such as reject() pass request_ itself by reference, so `request` may
  // be null after this line.
  if (request_ == request) request_.reset();
}

// There is one timer, so arming it drops the previous deadline. Each stage gets the full timeout
// and its own failure to report.
void KeloWebIncomingHost::arm(const std::shared_ptr<Request>& request, KeloIncomingFailure failure) {
  cancelTimer();
  timer_ = std::make_unique<DispatchTimer>(queue_);
  timer_->schedule(timeout_, [weak = weak_from_this(), weakRequest = std::weak_ptr<Request>(request), failure] {
    auto self = weak.lock();
    auto request = weakRequest.lock();
    if (self && request) self->finish(request, failure);
  });
}

void KeloWebIncomingHost::cancelTimer() {
  if (auto timer = std::exchange(timer_, nullptr)) timer->cancel();
}

void KeloWebIncomingHost::publish(const KeloIncomingState& state) {
  if (onState_) onState_(state);
}

// ---------------------------------------------------------------- sending

void KeloWebIncomingHost::status(std::string_view name, const Request& request, JSONValue::Object body,
                                 bool authorized) {
  // Written after the caller's fields, so a body cannot override who sends, who receives or which
  // request is meant.
  body["srcUniqueId"] = host_;
  body["destUniqueId"] = request.bridge;
  body["requestId"] = request.id;
  body["webViewerId"] = request.viewer;
  GatewayEvent event{std::string(name), JSONValue(std::move(body))};
  if (!send_) return;
  if (!authorized) {
    // Refusals, the pending notice and goodbyes need no permit, and a failed send of them changes
    // nothing here.
    send_(std::move(event), [] { return true; }, [](std::error_code) {});
    return;
  }
  // The predicate runs on the gateway's queue: it reads only the permit, under the permit's lock.
  const std::weak_ptr<KeloIncomingAuthorization> permit = request.permit;
  // A permit that is revoked or already freed refuses the write.
  auto allowed = [permit] {
    auto held = permit.lock();
    return held && held->valid();
  };
  // Stays empty unless this is the current request. A failed send then finds nothing to lock and
  // ends nothing.
  std::weak_ptr<Request> weakRequest;
  if (request_ && request_.get() == &request) weakRequest = request_;
  send_(std::move(event), std::move(allowed),
        [weak = weak_from_this(), weakRequest, queue = queue_](std::error_code error) {
          if (!error) return;
          queue.async([weak, weakRequest] {
            auto self = weak.lock();
            auto request = weakRequest.lock();
            if (self && request) self->finish(request, Failure::transportFailed);
          });
        });
}

}  // namespace velmora
