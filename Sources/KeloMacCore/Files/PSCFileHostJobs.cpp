// The transfer jobs of the host file service: uploads into the shared folder and downloads out
// of it, on the service's queue.

#include "KeloMacCore/Files/PSCFileHostServiceImpl.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"

namespace velmora {
namespace {

using namespace hostfiles;

// Less than the 64 messages at which emit fails the whole service, so running downloads leave 24
// places for replies, acks and refusals.
constexpr std::size_t sendPauseMessages = 40;
// Tested before a chunk is read, so the chunk that crosses this mark still goes out. It stays
// below maxOutputBytes (2097152), which leaves 597068 bytes beyond the mark for that chunk and for
// other replies.
constexpr std::size_t sendPauseBytes = 1500084;
constexpr std::uint32_t timedOut = 6;

}  // namespace

// One lastActivity serves all jobs, so a busy upload can hold back the progress of a download.
// Start, finish and failure of a job use the same path, and callers pass atOnce for the states
// that must not be lost to the interval. Uploads count the bytes appended, downloads the bytes the
// viewer has acknowledged.
void Impl::report(const Job& job, bool receiving, bool finished, bool failedJob, bool atOnce) {
  const std::uint64_t now = clock();
  const auto interval = static_cast<std::uint64_t>(timing.activityInterval.count());
  // A clock reading earlier than the last report also passes, otherwise progress would stay silent
  // until the clock caught up.
  if (!atOnce && !(now >= lastActivity + interval || now < lastActivity)) return;
  lastActivity = now;
  if (!reporter) return;
  // A staging name means nothing to the user: the panel names the file once it has its own name.
  const std::string shown = PSCFileStagingName::isStaging(job.name) ? std::string() : job.name;
  reporter(PSCHostFileActivity{receiving, shown, receiving ? job.offset : job.acked, job.size, finished, failedJob});
}

// --- Uploads --------------------------------------------------------------------------------------

Impl::Result Impl::beginReceive(const Message& message) {
  // The viewer picks the id of an upload and 0 means no job. Returned errors go through reject,
  // which ends the job under this id and answers with a refusal. The order is therefore: check
  // everything, mark the id, file the job, then touch the disk.
  const std::uint16_t id = message.job;
  if (id == 0 || message.payload.size() != PSCFileWire::startPayloadSize) return err(Error::malformed);
  // Uploads and downloads share one limit. An id stays marked after its job has ended, so a late
  // chunk of an old upload can't land in a new one.
  if (usedIncoming[id] || incoming.size() + outgoing.size() >= maxJobs) return err(Error::busy);
  PSCDataReader reader(message.payload);
  const std::uint64_t size = *reader.integer(2 * PSCFileWire::fieldSize, 8);
  if (size > PSCFileWire::maxFile) return err(Error::limit);
  auto folder = reader.field(0);
  if (!folder) return err(folder.error());
  auto name = reader.field(PSCFileWire::fieldSize);
  if (!name) return err(name.error());
  auto path = PSCFileWire::join(*folder, *name);
  if (!path) return err(path.error());
  // Marked only once all fields have passed, so a start refused for a bad path leaves its id free.
  usedIncoming[id] = true;
  // Enrolled before the file is opened, so that a cancel arriving on another thread can already
  // switch the token off.
  auto token = gate->enroll(id, false);
  auto job = std::make_unique<Job>();
  job->id = id;
  job->token = token;
  job->size = size;
  job->expectedCRC = static_cast<std::uint32_t>(*reader.integer(2 * PSCFileWire::fieldSize + 16, 4));
  job->touched = clock();
  job->name = *name;
  job->announced = true;
  // Filed before the root is asked for a sink: if that fails, finish finds the job and, as it is
  // announced, reports the failure.
  Job& filed = *(incoming[id] = std::move(job));
  report(filed, true, false, false, false);
  if (!token->active) return err(Error::stale);
  // The callback holds the gate and the token by value, so it stays valid without the job and
  // turns false on either a cancel or a closed gate.
  auto receive = root->receive(*path, [gate = gate, token] { return gate->isActive() && token->active; });
  if (!receive) return err(receive.error());
  filed.receive = std::move(*receive);
  return emit(*PSCFileWire::message(Type::accepted, id, {}), token);
}

// Chunks must arrive in order and without gaps. The payload is an 8-byte offset followed by at
// least one byte of data, so an empty file sends no chunk and goes straight from start to
// completion.
Impl::Result Impl::chunk(const Message& message) {
  auto it = incoming.find(message.job);
  const auto& payload = message.payload;
  if (it == incoming.end() || !it->second->token->active || payload.size() <= 8 ||
      payload.size() > 8 + PSCFileWire::chunkSize)
    return err(Error::stale);
  Job& job = *it->second;
  const std::uint64_t offset = *PSCDataReader(payload).integer(0, 8);
  const std::size_t length = payload.size() - 8;
  // Each chunk must be full except the last. With a chunkSize of 4 and a file of 10 bytes, the
  // lengths have to be 4, 4 and 2; a length of 2 at offset 4 is an integrity error.
  if (offset != job.offset || offset >= job.size ||
      length != std::min<std::uint64_t>(job.size - offset, PSCFileWire::chunkSize))
    return err(Error::integrity);
  if (auto appended = job.receive->append(ByteView(payload).subspan(8), offset); !appended) return appended;
  // Moves only after the append succeeded, so offset is the count of bytes handed to the sink.
  job.offset += length;
  job.touched = clock();
  // A failed emit may have stopped the service and destroyed the job, so return without touching
  // it again.
  if (auto sent = emit(PSCFileWire::ack(job.id, offset, job.offset), job.token); !sent) return sent;
  report(job, true, false, false, false);
  return {};
}

Impl::Result Impl::completion(const Message& message) {
  auto it = incoming.find(message.job);
  if (it == incoming.end() || !it->second->token->active || message.payload.size() != 16)
    return err(Error::stale);
  Job& job = *it->second;
  PSCDataReader reader(message.payload);
  const std::uint64_t size = *reader.integer(0, 8);
  const auto crc = static_cast<std::uint32_t>(*reader.integer(8, 4));
  const std::uint64_t flag = *reader.integer(12, 4);
  // The size has to agree with the one announced at the start and with the bytes received, so a
  // completion that comes early is refused.
  if (size != job.size || size != job.offset || flag > 1) return err(Error::integrity);
  // A zero checksum with flag 0 means none was given, and the one from the start message counts.
  // With flag 1 a zero is taken as the real checksum.
  const std::uint32_t checksum = (crc != 0 || flag != 0) ? crc : job.expectedCRC;
  if (!job.receive) return err(Error::stale);
  auto committed = job.receive->commit(size, checksum);
  if (!committed) return err(committed.error());
  // Set before finish, which would otherwise report the job as failed.
  job.succeeded = true;
  report(job, true, true, false, true);
  // Remember the upload so that stagedUploadNamed can report it again under its final name after
  // the rename. The list is bounded: the oldest entry goes first.
  if (PSCFileStagingName::isStaging(job.name)) {
    stagedUploads.emplace_back(job.name, job.size);
    if (stagedUploads.size() > stagedUploadsKept) stagedUploads.pop_front();
  }
  finish(job.id, false);
  return {};
}

// --- Downloads ------------------------------------------------------------------------------------

Impl::Result Impl::beginSend(const Message& message) {
  if (message.job != 0 || message.payload.size() != 2 * PSCFileWire::fieldSize) return err(Error::malformed);
  if (incoming.size() + outgoing.size() >= maxJobs) return err(Error::busy);
  PSCDataReader reader(message.payload);
  auto path = reader.field(0);
  if (!path) return err(path.error());
  auto folder = reader.field(PSCFileWire::fieldSize);
  if (!folder) return err(folder.error());
  if (auto field = PSCFileWire::path(*folder); !field) return err(field.error());
  // Must come before the search below, which would never end if all 65535 ids were taken.
  if (usedOutgoingCount >= 65535) return err(Error::limit);
  do {
    // Steps past 0, which stands for no job: after 65535 comes 1.
    nextID = nextID == 65535 ? 1 : static_cast<std::uint16_t>(nextID + 1);
  } while (usedOutgoing[nextID]);
  const std::uint16_t id = nextID;
  usedOutgoing[id] = true;
  ++usedOutgoingCount;
  auto token = gate->enroll(id, true);
  auto opened = root->openSource(*path, [gate = gate, token] { return gate->isActive() && token->active; });
  if (!opened) {
    // No job is filed yet, so finish would have nothing to clean up; only the token has to go. The
    // id stays used.
    gate->remove(id, true);
    return err(opened.error());
  }
  auto job = std::make_unique<Job>();
  job->id = id;
  job->token = token;
  job->awaiting = Awaiting::prepare;
  job->touched = clock();
  job->name = *folder;  // the pull's folder field until the offer, echoed in it
  outgoing[id] = std::move(job);
  // Reading the whole file to hash it may take long: not on the service's queue.
  preparation.async([weak = weak_from_this(), queue = queue, id, token, opened = std::move(*opened)]() mutable {
    auto stream = AppleTransferStream::prepare(std::move(opened));
    queue.async([weak, id, token, stream = std::move(stream)]() mutable {
      if (auto self = weak.lock()) self->prepared(id, token, std::move(stream));
    });
  });
  return {};
}

// Second half of beginSend. The job may have been cancelled or the service stopped during hashing;
// the id, the same token and the prepare state together prove that this result still belongs to a
// waiting job.
void Impl::prepared(std::uint16_t id, std::shared_ptr<Token> token,
                    std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> stream) {
  auto it = outgoing.find(id);
  if (stopped || it == outgoing.end() || it->second->token != token || it->second->awaiting != Awaiting::prepare)
    return;
  Job& job = *it->second;
  const std::string folder = std::move(job.name);
  // Ends the job and answers the pull. An announced job goes through finish, so that the panel
  // hears of the failure; one that was never shown is dropped silently.
  auto refuse = [this, id, &token](PSCDataError error) {
    // A failed emit may have stopped the service and ended the job already.
    if (auto found = outgoing.find(id); found != outgoing.end() && found->second->token == token) {
      if (found->second->announced) {
        finish(id, true);
      } else {
        outgoing.erase(found);
        gate->remove(id, true);
      }
    }
    if (stopped) return;
    // The pull is refused as the viewer sent it: job 0.
    auto packet = errorPacket(0, code(error), Type::refused);
    if (!packet || !emit(std::move(*packet))) fail();
  };
  if (!stream) return refuse(stream.error());
  job.source = std::move(*stream);
  job.size = job.source->size();
  job.expectedCRC = job.source->crc32();
  job.name = job.source->name();
  job.awaiting = Awaiting::accept;
  job.touched = clock();
  // From here on the panel may know the job, so each later refusal has to be reported as a
  // failure.
  job.announced = true;
  report(job, false, false, false, false);
  if (job.size > PSCFileWire::maxFile) return refuse(Error::limit);
  if (auto valid = PSCFileWire::filename(job.name); !valid) return refuse(valid.error());
  auto start = PSCFileWire::path(folder);
  auto name = PSCFileWire::path(job.name);
  if (!start || !name) return refuse(Error::invalidPath);
  ByteWriter payload(PSCFileWire::startPayloadSize);
  // Same layout as beginReceive reads: folder, name, size, eight zero bytes, checksum, four zero
  // bytes.
  payload.bytes(*start).bytes(*name).u64(job.size).u64(0).u32(job.expectedCRC).u32(0);
  // A start that cannot go out ends the job with a failed activity: the panel showed it.
  if (auto sent = emit(*PSCFileWire::message(Type::start, id, payload.buffer()), token); !sent) refuse(sent.error());
}

Impl::Result Impl::accept(const Message& message) {
  if (!message.payload.empty()) return err(Error::malformed);
  auto it = outgoing.find(message.job);
  if (it == outgoing.end()) return err(Error::stale);
  Job& job = *it->second;
  if (!job.token->active || job.awaiting != Awaiting::accept) return err(Error::stale);
  job.awaiting = Awaiting::ack;
  job.touched = clock();
  // An empty file has nothing to send or acknowledge, so this call already sends its completion.
  return sendNext(job);
}

// Fills the output until the window or a pause mark stops it, and is called again by accept, ack
// and refillSends. Errors are returned with the job still filed, unless emit stopped the service;
// the caller ends it.
Impl::Result Impl::sendNext(Job& job) {
  if (!gate->isActive() || !root->stillAuthorized() || !job.token->active) return err(Error::denied);
  if (!job.source || job.awaiting != Awaiting::ack) return {};
  while (job.offset < job.size) {
    if (job.offset - job.acked > window || queuedMessages() >= sendPauseMessages || outputBytes > sendPauseBytes)
      break;
    const std::uint64_t at = job.offset;
    auto data = job.source->readChunk(at);
    if (!data) return err(data.error());
    job.offset += data->size();
    auto message = PSCFileWire::chunk(job.id, at, *data);
    if (!message) return err(message.error());
    if (auto sent = emit(std::move(*message), job.token); !sent) return sent;
  }
  // Sending everything isn't enough: the viewer must have acknowledged the last byte, and the
  // source must still pass its final check.
  if (job.offset == job.size && job.acked == job.size) {
    if (auto valid = job.source->validateComplete(); !valid) return valid;
    // Leaving the ack state keeps a later ack or refill from sending the completion twice.
    job.awaiting = Awaiting::complete;
    job.succeeded = true;
    report(job, false, true, false, true);
    const std::uint16_t id = job.id;
    // The job stays filed until the message is written, and the callback looks it up by id instead
    // of holding it. If the token goes off first, the callback is skipped and jobTimeouts ends the
    // job.
    return emit(PSCFileWire::complete(id, job.size, job.expectedCRC), job.token, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->finish(id, true);
    });
  }
  return {};
}

Impl::Result Impl::ack(const Message& message) {
  auto it = outgoing.find(message.job);
  if (it == outgoing.end()) return err(Error::stale);
  Job& job = *it->second;
  if (!job.token->active || job.awaiting != Awaiting::ack || message.payload.size() != 16)
    return err(Error::stale);
  PSCDataReader reader(message.payload);
  const std::uint64_t offset = *reader.integer(0, 8);
  const std::uint64_t received = *reader.integer(8, 8);
  // Acks must join up without gaps and can't pass what was sent. With acked 100 and offset 300,
  // the range 100 to 200 is fine; 100 to 100, 150 to 200 and 100 to 400 are refused.
  if (offset != job.acked || received <= job.acked || received > job.offset) return err(Error::integrity);
  job.acked = received;
  job.touched = clock();
  report(job, false, false, false, false);
  return sendNext(job);
}

// Restarts downloads that paused on a full output, called after each successful write. The ids are
// copied first because sendNext and finish can remove jobs, and each is looked up again for the
// same reason.
void Impl::refillSends() {
  std::vector<std::uint16_t> ids;
  for (auto& [id, job] : outgoing)
    if (job->awaiting == Awaiting::ack && job->offset < job->size && job->token->active) ids.push_back(id);
  for (auto id : ids) {
    auto it = outgoing.find(id);
    if (it == outgoing.end() || stopped) continue;
    if (auto sent = sendNext(*it->second); !sent) {
      finish(id, true);
      if (auto packet = errorPacket(id, code(sent.error()), Type::refused)) (void)emit(std::move(*packet));
    }
  }
}

// --- Cancel, refusal, finish and time-outs --------------------------------------------------------

Impl::Result Impl::cancel(const Message& message) {
  if (!message.payload.empty()) return err(Error::malformed);
  if (message.job == 0) {
    finishAll();
  } else {
    // An id can be in use in both directions. A cancel means the upload if there is one, the same
    // choice Gate::cancel made when the message was admitted.
    finish(message.job, !incoming.contains(message.job));
  }
  return {};
}

Impl::Result Impl::viewerRefusal(const Message& message) {
  if (message.payload.size() != 260) return err(Error::malformed);
  // Here the download comes first, since a refusal normally answers something the host sent. Job 0
  // names no job and ends nothing.
  if (message.job != 0) finish(message.job, outgoing.contains(message.job));
  return {};
}

// Ids are collected before finishing because finish erases from the table being walked.
void Impl::finishAll() {
  std::vector<std::uint16_t> ids;
  for (auto& [id, job] : incoming) ids.push_back(id);
  for (auto id : ids) finish(id, false);
  ids.clear();
  for (auto& [id, job] : outgoing) ids.push_back(id);
  for (auto id : ids) finish(id, true);
}

// The single way out for filed jobs, whether they succeeded or not, apart from the quiet drop in
// prepared. An unknown id is harmless, so callers need not check first.
void Impl::finish(std::uint16_t id, bool sending) {
  auto& table = sending ? outgoing : incoming;
  auto it = table.find(id);
  if (it == table.end()) {
    gate->remove(id, sending);
    return;
  }
  // Taken out of the table before the reporter runs, so a second finish for the same id finds
  // nothing and can't report twice.
  std::unique_ptr<Job> job = std::move(it->second);
  table.erase(it);
  if (!job->succeeded && job->announced) {
    lastActivity = clock();
    report(*job, !sending, false, true, true);
  }
  // Switches the token off before the file is closed, so queued output of this job is dropped by
  // pump.
  gate->remove(id, sending);
  if (job->source) job->source->close();
  if (job->receive) job->receive->abort();
}

void Impl::jobTimeouts() {
  const std::uint64_t now = clock();
  const auto stall = static_cast<std::uint64_t>(timing.stall.count());
  for (bool sending : {false, true}) {
    std::vector<std::pair<std::uint16_t, bool>> ended;  // id, answered
    for (auto& [id, job] : sending ? outgoing : incoming) {
      const bool inactive = !job->token->active;
      // Hashing a large file may outlast the stall limit, so time alone doesn't end a job in this
      // state; only an inactive token does.
      if (job->awaiting == Awaiting::prepare) {
        if (inactive) ended.emplace_back(id, false);  // nothing was offered yet
        continue;
      }
      // The first comparison guards the unsigned subtraction: with now below touched it would wrap
      // to a huge value and end the job at once.
      if (inactive || (now >= job->touched && now - job->touched > stall)) ended.emplace_back(id, true);
    }
    for (auto [id, answered] : ended) {
      // A refusal that can't be queued stops the service, and cleanup has then already finished
      // the remaining jobs.
      if (stopped) return;
      finish(id, sending);
      if (!answered) continue;
      if (auto packet = errorPacket(id, timedOut, Type::refused)) (void)emit(std::move(*packet));
    }
  }
}

}  // namespace velmora
