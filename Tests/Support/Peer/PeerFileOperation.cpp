/*
 * Runs one list, download or upload through an asynchronous file client and turns its state
 * reports into log events. The engine's queues feed state, permissions and sessionOver, while the
 * caller's thread sits in run, which waits for the grant, issues commands through perform and
 * reads the settled result. The two sides meet in fields guarded by wait_. Reports for this
 * session are numbered by published_, and perform uses the numbers to tell the answer to its own
 * command from older reports.
 */
#include "Support/Peer/PeerFileOperation.hpp"

#include <filesystem>

#include "KeloMacCore/Files/PSCFileClient.hpp"

namespace velmora::peer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kFilesPermission = 0x10;
constexpr auto kGrantLimit = 30s;
// The client ends silent work itself after 30 s; this only bounds a run that never settles.
constexpr auto kOperationLimit = std::chrono::hours(2);

JSONValue integer(std::uint64_t value) { return JSONValue(static_cast<std::int64_t>(value)); }

// The remote parent folder and the last name of a remote path.
std::pair<std::string, std::string> splitRemote(const std::string& path) {
  // Trailing slashes are dropped first, but a lone "/" is kept. "/a/b/" gives "/a" and "b", "/x"
  // and "x" both give "/" and "x", and "/" gives "/" with an empty name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {"/", trimmed};
  return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

}  // namespace

std::string peerFileURL(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // The byte must be unsigned: a negative char would be invalid for isalnum and would index
  // outside `hex`. A space, 0x20, takes hex[2] and hex[0] and becomes "%20"; a "%" in the path
  // becomes "%25".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

void PeerFileOperation::state(const PSCFileClientState& state) {
  // Reports of another session must not be numbered here, or they could settle this session's
  // command.
  if (state.sessionID != session_) return;
  // A transfer publishes a busy state per chunk; waking the waiting thread for each would cost
  // the viewer more than the chunk itself.
  if (state.busy) {
    wait_.note([&] { lastBusy_ = ++published_; });
    return;
  }
  wait_.update([&] {
    ++published_;
    settled_.push_back({published_, lastBusy_, state});
  });
}

void PeerFileOperation::permissions(std::uint32_t mask) {
  wait_.update([&] { mask_ = mask; });
}

void PeerFileOperation::sessionOver() {
  wait_.update([&] { over_ = true; });
}

PeerFileOperation::Outcome PeerFileOperation::perform(const std::function<bool()>& issue, std::stop_token stop) {
  // Read before issuing, because the client may report from another thread before issue() returns.
  const std::uint64_t start = wait_.read([&] { return published_; });
  if (!issue()) return {false, {}};
  // The first idle state after one that showed the command running, or a failure.
  std::optional<PSCFileClientState> settled;
  auto finished = [&] {
    for (const auto& candidate : settled_) {
      // With start at 4, an idle report 5 whose last busy number is 3 is older news and is passed
      // over. Busy report 6 followed by idle report 7 settles the command, since 6 is above 4. A
      // failure numbered above 4 settles it even if no busy state was seen.
      if (candidate.index > start && (candidate.state.failure || candidate.lastBusy > start)) {
        settled = candidate.state;
        return true;
      }
    }
    // The session's end stops the wait too, but only after the loop has looked for a result that
    // arrived before it.
    return over_;
  };
  wait_.wait(stop, kOperationLimit, finished);
  const auto result = wait_.read([&] { return settled; });
  // A stop, the session's end and the time limit all leave the result empty and are reported alike
  // as "file_timeout".
  if (!result) {
    log_->error("file_timeout", "the file operation did not finish");
    return {false, {}};
  }
  if (result->failure) {
    log_->error("file_failed", result->message);
    return {false, *result};
  }
  return {true, *result};
}

bool PeerFileOperation::list(PSCFileClient& client, const std::string& path, std::stop_token stop,
                             std::vector<PSCFileWire::Entry>* entries) {
  auto outcome = perform([&] { return client.list(path); }, stop);
  if (!outcome.done) return false;
  JSONValue::Array listed;
  for (const auto& entry : outcome.state.entries) {
    JSONValue::Object item;
    item.emplace("name", JSONValue(entry.name));
    item.emplace("size", integer(entry.size));
    item.emplace("directory", JSONValue(entry.directory));
    listed.emplace_back(std::move(item));
  }
  log_->emit("listing", {{"path", JSONValue(path)}, {"entries", JSONValue(std::move(listed))}});
  // Only a download asks for the entries back; a plain listing passes null.
  if (entries) *entries = outcome.state.entries;
  return true;
}

void PeerFileOperation::receipts(const Outcome& outcome, std::vector<PSCFileBatchReceipt> fallback,
                                 const char* direction, double seconds) {
  // The client's own batch receipts win. When there are none, the caller's single receipt stands
  // in, and the totals below are summed from whichever list was chosen.
  auto all = outcome.state.batchReceipts.empty() ? std::move(fallback) : outcome.state.batchReceipts;
  std::uint64_t bytes = 0;
  for (const auto& receipt : all) {
    bytes += receipt.size;
    log_->emit("receipt", {{"name", JSONValue(receipt.name)},
                           {"size", integer(receipt.size)},
                           {"sha256", JSONValue(receipt.sha256)}});
  }
  log_->emit("transfer", {{"direction", JSONValue(direction)},
                          {"files", integer(all.size())},
                          {"bytes", integer(bytes)},
                          {"seconds", JSONValue(seconds)},
                          {"message", JSONValue(outcome.state.message)}});
}

bool PeerFileOperation::run(PSCFileClient& client, const PeerFileCommand& command, std::stop_token stop) {
  // The permission bit alone is not enough: the client must also have published a state for this
  // session. The session's end breaks the wait early.
  const auto granted = wait_.wait(stop, kGrantLimit, [&] {
    return over_ || ((mask_ & kFilesPermission) != 0 && published_ > 0);
  });
  // A satisfied wait may also mean that the session ended, so over_ is looked at again.
  if (granted != PeerWait::Outcome::satisfied || wait_.read([&] { return over_; })) {
    log_->error("files_denied", "the host did not grant file transfer");
    return false;
  }
  log_->emit("files_ready", {{"session", integer(session_)}});

  using Kind = PeerFileCommand::Kind;
  if (command.kind == Kind::list) return list(client, command.remote, stop, nullptr);

  // Started before the parent folder is listed, so a download's "seconds" include that listing.
  const auto began = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  if (command.kind == Kind::download) {
    // The client downloads an entry, not a path, so the parent folder is listed to find it. A
    // download therefore prints a "listing" event first.
    const auto [folder, name] = splitRemote(command.remote);
    std::vector<PSCFileWire::Entry> entries;
    if (!list(client, folder, stop, &entries)) return false;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    if (found == entries.end()) {
      log_->error("not_found", "no such item in the remote folder");
      return false;
    }
    const fs::path into = *command.local;
    const PSCFileWire::Entry entry = *found;
    auto outcome = perform(
        [&] {
          if (entry.directory) return client.downloadTree({entry}, folder, into, std::nullopt);
          return client.download(entry, folder, into / entry.displayName(), std::nullopt);
        },
        stop);
    if (!outcome.done) return false;
    receipts(outcome, {{entry.displayName(), entry.size, outcome.state.sha256}}, "download", seconds());
    return true;
  }

  const fs::path source = *command.local;
  // The error_code overloads do not throw, so a source that does not exist is passed to
  // client.upload as a file instead of ending the run with an exception.
  std::error_code error;
  const bool folder = fs::is_directory(source, error);
  const std::uint64_t size = folder ? 0 : fs::file_size(source, error);
  auto outcome = perform(
      [&] {
        if (folder) return client.uploadTree({source}, command.remote);
        return client.upload(source, command.remote);
      },
      stop);
  if (!outcome.done) return false;
  receipts(outcome, {{source.filename().string(), size, outcome.state.sha256}}, "upload", seconds());
  return true;
}

}  // namespace velmora::peer
