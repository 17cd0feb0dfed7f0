/*
 * Runs the shared-folder service for one viewer: receive admits messages on the caller's thread,
 * and the service's queue handles them one by one and writes the replies one at a time. The gate
 * is the state both sides share; it limits admitted work and carries a token per job, so a cancel
 * takes effect before its message is handled. A request travels from receive through the inbox to
 * consumeInbox and handle, and its reply through emit and pump to the sender, whose completion
 * starts the next write and resumes paused work. Stopping closes the gate first and then runs
 * cleanup once on the queue.
 */
#include "KeloMacCore/Files/PSCFileHostService.hpp"

#include <algorithm>
#include <ctime>
#include <set>

#include "KeloMacCore/Files/PSCFileHostServiceImpl.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"

namespace velmora {
namespace {

using namespace hostfiles;

// Going over either output limit is fatal to the service, so producers pause before they get
// there.
constexpr std::size_t maxOutput = 64;
constexpr std::size_t maxOutputBytes = 2 * 1024 * 1024;
// Room for the largest message stays free before another request is handled.
constexpr std::size_t inboxPauseMessages = 62;
// Above this mark a reply of the largest size would no longer fit under maxOutputBytes, and emit
// would fail the service.
constexpr std::size_t inboxPauseBytes = maxOutputBytes - (PSCFileWire::headerSize + PSCFileWire::maxPayload);
constexpr std::size_t refusalTextSize = 256;

// Every copy shares one flag: only the first call of a completion counts.
struct Once {
  // Atomic because the sender may call its completion from another thread.
  std::atomic<bool> consumed{false};
  bool first() { return !consumed.exchange(true); }
};

}  // namespace

// --- Gate -----------------------------------------------------------------------------------------

bool Impl::Gate::reserve(std::size_t size) {
  // Counts admitted messages until consumeInbox or cleanup releases them. A failed call changes
  // nothing, so it needs no release; each successful one needs exactly one, with the same size.
  std::lock_guard guard(lock);
  if (!active || frames >= maxAdmitted || bytes + size > maxAdmittedBytes) return false;
  ++frames;
  bytes += size;
  return true;
}

void Impl::Gate::release(std::size_t size) {
  std::lock_guard guard(lock);
  --frames;
  bytes -= size;
}

// A job enrolled after the gate closed gets a token that is off from the start. The check and the
// insertion share one lock, so close either finds the token in the table or has already cleared
// active.
std::shared_ptr<Impl::Token> Impl::Gate::enroll(std::uint16_t job, bool sendingSide) {
  auto token = std::make_shared<Token>();
  std::lock_guard guard(lock);
  if (!active) token->active = false;
  (sendingSide ? sending : receiving)[job] = token;
  return token;
}

// Removing an unknown job does nothing. The token is switched off for whoever still holds a copy,
// such as queued output or a file callback.
void Impl::Gate::remove(std::uint16_t job, bool sendingSide) {
  std::shared_ptr<Token> token;
  {
    std::lock_guard guard(lock);
    auto& table = sendingSide ? sending : receiving;
    if (auto it = table.find(job); it != table.end()) {
      token = it->second;
      table.erase(it);
    }
  }
  if (token) token->active = false;
}

// Only switches tokens off and leaves the entries; finish removes them once the message is handled
// in turn. Job 0 means all jobs for a cancel and none for a refusal. When both directions use the
// id, a refusal picks the sending job and a cancel the receiving one.
void Impl::Gate::cancel(std::uint16_t job, bool refusal) {
  if (refusal && job == 0) return;
  std::vector<std::shared_ptr<Token>> off;
  {
    std::lock_guard guard(lock);
    if (job == 0) {
      for (auto& [id, token] : receiving) off.push_back(token);
      for (auto& [id, token] : sending) off.push_back(token);
    } else {
      auto& first = refusal ? sending : receiving;
      auto& second = refusal ? receiving : sending;
      if (auto it = first.find(job); it != first.end())
        off.push_back(it->second);
      else if (auto other = second.find(job); other != second.end())
        off.push_back(other->second);
    }
  }
  for (auto& token : off) token->active = false;
}

// Final: nothing here sets active again. Calling it twice is harmless, which revoke, fail and
// cleanup rely on.
void Impl::Gate::close() {
  std::vector<std::shared_ptr<Token>> off;
  {
    std::lock_guard guard(lock);
    active = false;
    for (auto& [id, token] : receiving) off.push_back(token);
    for (auto& [id, token] : sending) off.push_back(token);
  }
  for (auto& token : off) token->active = false;
}

bool Impl::Gate::isActive() {
  std::lock_guard guard(lock);
  return active;
}

// --- Life -----------------------------------------------------------------------------------------

Impl::Impl(std::shared_ptr<PSCSharedFileRoot> sharedRoot, Sender send, std::function<void()> onFailure,
           ClockNanos now, Report report, Timing limits)
    : root(std::move(sharedRoot)),
      sender(std::move(send)),
      failed(std::move(onFailure)),
      clock(std::move(now)),
      reporter(std::move(report)),
      timing(limits) {}

// Reached without cleanup when the service was dropped without a revoke; unfinished jobs are then
// not reported.
Impl::~Impl() {
  gate->close();
  root->revoke();
  // Jobs go with their sinks (each removes its stage) and sources; nothing is posted.
}

std::shared_ptr<PSCFileHostService> PSCFileHostService::make(std::shared_ptr<PSCSharedFileRoot> root, Sender sender,
                                                             std::function<void()> onFailure, ClockNanos clock,
                                                             Report report) {
  return make(std::move(root), std::move(sender), std::move(onFailure), std::move(clock), std::move(report),
              Timing{});
}

std::shared_ptr<PSCFileHostService> PSCFileHostService::make(std::shared_ptr<PSCSharedFileRoot> root, Sender sender,
                                                             std::function<void()> onFailure, ClockNanos clock,
                                                             Report report, Timing timing) {
  if (!clock) clock = uptimeNanos;
  // The Impl has to live in a shared_ptr, since its queued work uses weak_from_this and
  // shared_from_this.
  auto impl = std::make_shared<Impl>(std::move(root), std::move(sender), std::move(onFailure), std::move(clock),
                                     std::move(report), timing);
  return std::shared_ptr<PSCFileHostService>(new PSCFileHostService(std::move(impl)));
}

PSCFileHostService::PSCFileHostService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Other references may keep the Impl alive for a while, so access ends here and not in its own
// destructor.
PSCFileHostService::~PSCFileHostService() {
  impl_->gate->close();
  impl_->root->revoke();
}

PSCFileHostService::Admission PSCFileHostService::receive(Bytes message, std::function<void()> onConsumed) {
  return impl_->receive(std::move(message), std::move(onConsumed));
}

void PSCFileHostService::revoke() { impl_->revoke(); }

std::uint64_t PSCFileHostService::uptimeNanos() {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole nanoseconds: 2 s and 5 ns give 2000000005. The limits in Timing are compared with this
  // clock by their plain counts, so a replacement clock must use the same unit.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Three separate ends: the gate closes from any thread, the root can lose its permission, and
// stopped is set on the queue by cleanup.
bool Impl::open() const { return gate->isActive() && root->stillAuthorized() && !stopped; }

// --- Admission ------------------------------------------------------------------------------------

PSCFileHostService::Admission Impl::receive(Bytes message, std::function<void()> onConsumed) {
  const std::size_t size = message.size();
  if (size < minMessage || size > maxMessage) return Admission::refused;
  if (!gate->isActive() || !root->stillAuthorized()) return Admission::refused;
  // The reservation fails for a full inbox as well as for a closed gate, and only the first is
  // worth a retry.
  if (!gate->reserve(size)) return gate->isActive() ? Admission::busy : Admission::refused;
  // A cancel overtakes the work queued ahead of it.
  if (message[1] == PSCFileWire::version) {
    // The message is queued as well: here only the token goes off, while the job itself is ended
    // later on the queue by cancel or viewerRefusal.
    if (auto parsed = PSCFileWire::parse(message)) {
      if (parsed->type == Type::cancel && parsed->payload.empty()) gate->cancel(parsed->job, false);
      if (parsed->type == Type::refused && parsed->payload.size() == 4 + refusalTextSize)
        gate->cancel(parsed->job, true);
    }
  }
  bool wasScheduled = false;
  {
    std::lock_guard inboxGuard(inboxLock);
    // Checked again under inboxLock. cleanup closes the gate before it empties the inbox under the
    // same lock, so a request is either seen by cleanup or turned away here, and none is left
    // behind.
    if (gate->isActive()) {
      inbox.push_back(Request{std::move(message), std::move(onConsumed)});
      // Stays true while requests wait, even when consumeInbox pauses on a full output, because
      // the next finished write resumes it. Only an empty inbox or cleanup resets it.
      wasScheduled = std::exchange(scheduled, true);
    } else {
      gate->release(size);
      return Admission::refused;
    }
  }
  if (!wasScheduled) {
    queue.async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->consumeInbox();
    });
  }
  return Admission::taken;
}

void Impl::revoke() {
  // Set first, so that a failure during the shutdown doesn't call onFailure for an end the owner
  // asked for.
  revoked = true;
  gate->close();
  root->revoke();
  // Held until it has run: the owner lets go of the service right after revoking it, and the
  // panel must still hear that the unfinished jobs failed.
  queue.async([self = shared_from_this()] { self->cleanup(); });
}

// Handles requests until the inbox is empty, the output is nearly full or the service closes. It
// may be called at any time on the queue; a nested call returns at once, so requests keep their
// order.
void Impl::consumeInbox() {
  if (consuming) return;
  consuming = true;
  if (!open()) {
    cleanup();
    consuming = false;
    return;
  }
  startTimer();
  while (gate->isActive()) {
    if (!root->stillAuthorized() || stopped) break;
    if (queuedMessages() > inboxPauseMessages || outputBytes > inboxPauseBytes) break;  // writes will call again
    Request request;
    {
      std::lock_guard guard(inboxLock);
      if (inbox.empty()) {
        // Reset under the lock that found the inbox empty. Otherwise a message added in between
        // would see scheduled as true and nobody would come for it.
        scheduled = false;
        consuming = false;
        return;
      }
      request = std::move(inbox.front());
      inbox.pop_front();
    }
    auto parsed = PSCFileWire::parse(request.bytes);
    Result handled = parsed ? handle(*parsed) : err(parsed.error());
    if (!handled) reject(request.bytes, handled.error());
    // Released after handling, so the admission limits also cover the request in progress. It has
    // left the inbox, so a cleanup during handle can't release it a second time.
    gate->release(request.bytes.size());
    if (request.consumed) request.consumed();
  }
  if (!open()) cleanup();
  consuming = false;
}

// --- Requests -------------------------------------------------------------------------------------

Impl::Result Impl::handle(const Message& message) {
  if (!gate->isActive() || !root->stillAuthorized()) return err(Error::denied);
  const bool bare = message.job == 0;
  switch (message.type) {
    case Type::list: {
      if (!bare || message.payload.size() != PSCFileWire::fieldSize) return err(Error::malformed);
      auto path = PSCDataReader(message.payload).field(0);
      if (!path) return err(path.error());
      // An empty path asks for the top level, the same answer as a roots request.
      return path->empty() ? drives() : listing(*path);
    }
    case Type::start: return beginReceive(message);
    case Type::chunk: return chunk(message);
    case Type::cancel: return cancel(message);
    case Type::accepted: return accept(message);
    case Type::ack: return ack(message);
    case Type::complete: return completion(message);
    case Type::refused: return viewerRefusal(message);
    case Type::remove:
    case Type::makeDirectory:
    case Type::rename:
      if (!bare || message.payload.size() != 2 * PSCFileWire::fieldSize) return err(Error::malformed);
      return folderOperation(message);
    case Type::pull: return beginSend(message);
    case Type::roots:
      if (!bare || !message.payload.empty()) return err(Error::malformed);
      return drives();
    case Type::placesRequest:
      if (!bare || !message.payload.empty()) return err(Error::malformed);
      return places();
    default: return err(Error::malformed);
  }
}

namespace {

Bytes record(std::string_view name, std::uint64_t size, std::int64_t modified, bool directory, bool readOnly,
             const Bytes& field) {
  ByteWriter out(PSCFileWire::entrySize);
  // Times before 1970 have no unsigned form and are sent as 0: a modified value of -5 becomes 0.
  out.bytes(field).u64(size).u64(modified < 1 ? 0 : static_cast<std::uint64_t>(modified));
  out.u8(directory ? 1 : 0).u8(name.starts_with('.') ? 1 : 0).u8(readOnly ? 1 : 0);
  // Five zero bytes fill the entry: after the name field come 8 + 8 + 3 + 5 = 24 bytes.
  out.bytes(Bytes(5, 0));
  return out.take();
}

}  // namespace

// Entries whose name the wire can't carry, and those that are neither folder nor regular file, are
// left out without an error, so the count is only known after the loop.
Impl::Result Impl::listing(const std::string& path) {
  auto nodes = root->list(path);
  if (!nodes) return err(nodes.error());
  using Kind = PSCSharedFileRoot::Kind;
  std::set<std::string> folded;
  std::uint32_t count = 0;
  ByteWriter records;
  for (const auto& node : *nodes) {
    if (!PSCFileWire::filename(node.name)) continue;
    if (node.kind != Kind::directory && node.kind != Kind::regular) continue;
    // Names that differ only by case or composition would be one name on the viewer's side.
    if (!folded.insert(PSCUnicode::caseFold(PSCUnicode::nfc(node.name))).second) continue;
    auto field = PSCFileWire::path(node.name);
    if (!field) continue;
    const bool directory = node.kind == Kind::directory;
    records.bytes(record(node.name, directory ? 0 : node.size, node.modifiedSeconds, directory, !root->writable(),
                         *field));
    ++count;
  }
  ByteWriter payload;
  payload.u32(count).bytes(records.buffer());
  auto message = PSCFileWire::message(Type::listing, 0, payload.buffer());
  if (!message) return err(message.error());
  return emit(std::move(*message));
}

Impl::Result Impl::drives() {
  ByteWriter payload;
  // The viewer sees a single drive, the shared folder itself as "/".
  payload.u32(1).bytes(record("/", 0, 0, true, !root->writable(), *PSCFileWire::path("/")));
  return emit(*PSCFileWire::message(Type::roots, 0, payload.buffer()));
}

// Only folders that exist directly under the shared root are offered; a missing one, or a plain
// file of that name, is sent as an empty path. The position in the list tells the viewer which
// place is meant.
Impl::Result Impl::places() {
  auto nodes = root->list("/");
  if (!nodes) return err(nodes.error());
  auto folder = [&](std::string_view name) -> std::string {
    for (const auto& node : *nodes)
      if (node.name == name && node.kind == PSCSharedFileRoot::Kind::directory) return "/" + std::string(name);
    return {};
  };
  auto message = PSCFileWire::places({folder("Desktop"), folder("Documents"), "/", folder("Downloads")});
  if (!message) return err(message.error());
  return emit(std::move(*message));
}

// A failed operation is still a handled request: its code goes out in a result message, with 0 for
// success, and not as a refusal through reject. Both fields must be readable even where the
// operation uses only the first.
Impl::Result Impl::folderOperation(const Message& message) {
  PSCDataReader reader(message.payload);
  auto first = reader.field(0);
  auto second = reader.field(PSCFileWire::fieldSize);
  std::optional<Error> error;
  if (!first) {
    error = first.error();
  } else if (!second) {
    error = second.error();
  } else if (message.type == Type::remove) {
    if (auto removed = root->remove(*first); !removed) error = removed.error().cause;
  } else if (message.type == Type::makeDirectory) {
    if (auto made = root->makeDirectory(*first); !made) error = made.error();
  } else if (auto renamed = root->rename(*first, *second); !renamed) {
    error = renamed.error();
  } else {
    // Reached only after a successful rename.
    stagedUploadNamed(*first, *second);
  }
  auto packet = errorPacket(0, error ? code(*error) : 0, Type::result);
  if (!packet) return err(packet.error());
  return emit(std::move(*packet));
}

// Completes the story of a staged upload: completion reported it without a name, and the rename
// now supplies one. Renames of other files find no entry and report nothing.
void Impl::stagedUploadNamed(const std::string& staged, const std::string& final) {
  auto last = [](const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  };
  // Only the last part is compared, since job names hold no folder: "/a/b" is looked up as "b".
  const auto name = last(staged);
  const auto found = std::find_if(stagedUploads.begin(), stagedUploads.end(),
                                  [&](const auto& upload) { return upload.first == name; });
  if (found == stagedUploads.end()) return;
  const std::uint64_t size = found->second;
  // Removed before reporting, so a later rename of the same name isn't taken for an upload.
  stagedUploads.erase(found);
  lastActivity = clock();
  if (reporter) reporter(PSCHostFileActivity{true, last(final), size, size, true, false});
}

// Ends the job the message belonged to, then answers. Start, chunk and complete come from an
// upload, accepted and ack from a download. Bytes that don't parse leave no job to answer, so the
// whole service fails.
void Impl::reject(const Bytes& bytes, PSCDataError error) {
  auto parsed = PSCFileWire::parse(bytes);
  if (!parsed) return fail();
  if (parsed->type == Type::start || parsed->type == Type::chunk || parsed->type == Type::complete)
    finish(parsed->job, false);
  if (parsed->type == Type::accepted || parsed->type == Type::ack) finish(parsed->job, true);
  auto packet = errorPacket(parsed->job, code(error), Type::refused);
  if (!packet || !emit(std::move(*packet))) fail();
}

// Several causes share one code, so the viewer can't tell a denied request from a stale one. The
// time-out code isn't here, as jobTimeouts passes it directly.
std::uint32_t Impl::code(PSCDataError error) {
  switch (error) {
    case Error::malformed:
    case Error::invalidUTF8:
    case Error::invalidPath:
    case Error::invalidName: return 8;
    case Error::limit: return 9;
    case Error::busy: return 10;
    case Error::denied:
    case Error::stale: return 2;
    case Error::exists: return 7;
    case Error::integrity:
    case Error::io: return 4;
  }
  return 4;
}

std::expected<Bytes, PSCDataError> Impl::errorPacket(std::uint16_t job, std::uint32_t code, std::uint8_t type) {
  ByteWriter payload(4 + refusalTextSize);
  payload.u32(code);
  std::string text =
      code == 0 ? std::string() : "File operation refused (code " + std::to_string(code) + "); partial changes may remain";
  // Fixed length, padded with zeros, so the payload is always 4 + 256 = 260 bytes, the size
  // viewerRefusal expects in the other direction.
  text.resize(refusalTextSize, '\0');
  payload.text(text);
  return PSCFileWire::message(type, job, payload.buffer());
}

// --- Output ---------------------------------------------------------------------------------------

Impl::Result Impl::emit(Bytes bytes, std::shared_ptr<Token> token, std::function<void()> done) {
  if (!open()) return err(Error::denied);
  // Subtracting on the left avoids an overflow: outputBytes never exceeds maxOutputBytes, because
  // this test precedes each addition.
  if (queuedMessages() >= maxOutput || maxOutputBytes - outputBytes < bytes.size()) {
    fail();
    return PSCFileHostService::Impl::Result(std::unexpected(Error::busy));
  }
  outputBytes += bytes.size();
  output.push_back(Output{std::move(bytes), std::move(token), std::move(done)});
  pump();
  return {};
}

// Keeps one write in flight, so messages leave in the order they were queued. It returns at once
// while a write is running, and that write's completion calls it again.
void Impl::pump() {
  if (flight || stopped || !gate->isActive() || !root->stillAuthorized()) return;
  for (;;) {
    if (output.empty()) {
      // Later, not from inside the emit of a job step: handling a cancel now could end the very
      // job whose step is still running.
      queue.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->consumeInbox();
      });
      return;
    }
    Output next = std::move(output.front());
    output.pop_front();
    // Output of a cancelled job is skipped along with its done callback, and its bytes are given
    // back.
    if (next.token && !next.token->active) {
      outputBytes -= next.bytes.size();
      continue;
    }
    // The number ties a completion to its write; one that belongs to an earlier write is ignored.
    const std::uint64_t id = ++flightCounter;
    flight = id;
    flightTouched = clock();
    // Read before the bytes are moved to the sender. They stay counted in outputBytes until the
    // completion arrives.
    const std::size_t size = next.bytes.size();
    auto once = std::make_shared<Once>();
    auto completion = [weak = weak_from_this(), queue = queue, once, id, size, token = next.token,
                       done = std::move(next.done)](bool written) mutable {
      if (!once->first()) return;
      // Back to the service's queue, whatever thread the sender answers on. It also means a sender
      // that answers at once can't re-enter the emit that is still running.
      queue.async([weak, id, size, written, token = std::move(token), done = std::move(done)] {
        auto self = weak.lock();
        if (!self || self->stopped || self->flight != id) return;
        self->flight.reset();
        self->outputBytes -= size;
        if (!written || !self->gate->isActive() || !self->root->stillAuthorized()) return self->fail();
        // Queued messages go next, then paused downloads top up the output, and only then are new
        // requests read.
        if (done && (!token || token->active)) done();
        self->pump();
        self->refillSends();
        self->consumeInbox();
      });
    };
    sender(std::move(next.bytes), std::move(completion));
    return;
  }
}

// --- Timer, stop and failure ----------------------------------------------------------------------

void Impl::startTimer() {
  // Started by the first handled batch and reused by later calls.
  if (timer) return;
  timer = std::make_unique<DispatchTimer>(queue);
  struct Tick {
    static void arm(Impl& self) {
      self.timer->schedule(self.timing.tick, [weak = self.weak_from_this()] {
        auto held = weak.lock();
        if (!held || !held->timer) return;
        // This may run cleanup, which resets the timer; hence the second check before arming
        // again.
        held->timeouts();
        if (held->timer) arm(*held);
      });
    }
  };
  Tick::arm(*this);
}

void Impl::timeouts() {
  if (!open()) return cleanup();
  const std::uint64_t now = clock();
  const auto stall = static_cast<std::uint64_t>(timing.stall.count());
  // A write that never completes blocks all output, so it ends the service and not just one job.
  if (flight && now >= flightTouched && now - flightTouched > stall) return fail();
  jobTimeouts();
}

// Runs its body once; later calls only close the gate again. Stopped is set before finishAll, so
// that nothing can be emitted while the jobs end.
void Impl::cleanup() {
  gate->close();
  if (stopped) return;
  stopped = true;
  timer.reset();
  std::deque<Request> taken;
  {
    std::lock_guard guard(inboxLock);
    taken.swap(inbox);
    scheduled = false;
  }
  for (auto& request : taken) {
    // Requests that were never handled are still released and acknowledged, since their sender was
    // told they were taken.
    gate->release(request.bytes.size());
    if (request.consumed) request.consumed();
  }
  // Before the output is cleared: each unfinished, announced job is reported as failed.
  finishAll();
  output.clear();
  outputBytes = 0;
  flight.reset();
}

void Impl::fail() {
  // Read before cleanup sets it. Nested failures are common, as emit fails and its caller then
  // fails too, and onFailure must run at most once.
  const bool wasStopped = stopped;
  gate->close();
  root->revoke();
  cleanup();
  if (!wasStopped && !revoked && failed) failed();
}

}  // namespace velmora
