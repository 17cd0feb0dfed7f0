/*
 * Mirrors the file client's state for the session the viewer shows, and passes file commands to
 * the engine once their conditions hold. Two inputs feed that state: refresh() re-reads the
 * context's callbacks and empties the files part when the session id differs, and applyFileState()
 * takes a report only for the session refresh() last recorded. Transfers are then checked against
 * both: the caller's generation against the live one, the caller's folder against the listed path.
 * A transfer that fails a check returns false and starts nothing.
 */
#include "KeloAppleModels/RemoteFilesModel.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

RemoteFilesModel::RemoteFilesModel(Context context, QObject* parent) : QObject(parent), context_(std::move(context)) {
  // Fills the state before anyone can connect to changed(), so a new owner reads state() first
  // instead of waiting for a signal.
  refresh();
}

RemoteFilesModel::~RemoteFilesModel() = default;

void RemoteFilesModel::publish() { emit changed(); }

// Asks the context live instead of reading state_, so a viewer that moved on is noticed even
// before refresh() has run.
bool RemoteFilesModel::sessionAllows(std::uint64_t generation) const {
  return generation == context_.generation() && context_.visible() && context_.fileAllowed();
}

// The folder the request was made for is still the one shown, to the byte.
bool RemoteFilesModel::folderIsShown(const std::optional<std::string>& expectedFolder) const {
  // No expected folder accepts whichever one is shown; an empty string is still a value and
  // matches only an empty path.
  return !expectedFolder || *expectedFolder == state_.files.path;
}

bool RemoteFilesModel::listFiles(std::optional<std::string> path) {
  if (!context_.visible() || !context_.fileAllowed()) return false;
  const auto engine = context_.engine();
  return engine && engine->listFiles(std::move(path));
}

bool RemoteFilesModel::upload(std::uint64_t generation, const std::optional<std::string>& expectedFolder,
                              const std::function<bool(KeloEngineFacade&, std::string folder)>& start) {
  // An empty path means no folder is listed, as after refresh() changed session, so an upload
  // would have no destination.
  if (!sessionAllows(generation) || state_.files.path.empty()) return false;
  if (!folderIsShown(expectedFolder)) return false;
  const auto engine = context_.engine();
  return engine && start(*engine, state_.files.path);
}

bool RemoteFilesModel::uploadFile(const std::filesystem::path& source, std::uint64_t generation,
                                  const std::optional<std::string>& expectedFolder) {
  return upload(generation, expectedFolder,
                [&](KeloEngineFacade& engine, std::string folder) { return engine.uploadFile(source, std::move(folder)); });
}

bool RemoteFilesModel::uploadFiles(const std::vector<std::filesystem::path>& sources, std::uint64_t generation,
                                   const std::optional<std::string>& expectedFolder) {
  return upload(generation, expectedFolder, [&](KeloEngineFacade& engine, std::string folder) {
    return engine.uploadFiles(sources, std::move(folder));
  });
}

bool RemoteFilesModel::uploadFolders(const std::vector<std::filesystem::path>& sources, std::uint64_t generation,
                                     const std::optional<std::string>& expectedFolder) {
  return upload(generation, expectedFolder, [&](KeloEngineFacade& engine, std::string folder) {
    return engine.uploadFolders(sources, std::move(folder));
  });
}

bool RemoteFilesModel::downloadFile(const KeloFileEntry& entry, const std::filesystem::path& destination,
                                    std::uint64_t generation, const std::optional<std::string>& expectedFolder) {
  if (!sessionAllows(generation)) return false;
  const auto engine = context_.engine();
  if (!engine || !folderIsShown(expectedFolder)) return false;
  return engine->downloadFile(entry, state_.files.path, destination);
}

bool RemoteFilesModel::downloadSelection(const std::vector<KeloFileEntry>& entries,
                                         const std::filesystem::path& destinationFolder, std::uint64_t generation,
                                         const std::string& expectedFolder) {
  if (!sessionAllows(generation) || !folderIsShown(expectedFolder)) return false;
  const auto engine = context_.engine();
  if (!engine) return false;
  // Accepts 1 to maxBatch entries; a larger selection is refused whole, not cut short.
  if (entries.empty() || entries.size() > static_cast<std::size_t>(KeloFileRules::maxBatch)) return false;
  const auto& listed = state_.files.entries;
  // Name, size and kind as listed: an entry that changed since is not the one the user chose.
  const bool allListed = std::all_of(entries.begin(), entries.end(), [&](const KeloFileEntry& entry) {
    return std::find(listed.begin(), listed.end(), entry) != listed.end();
  });
  if (!allListed) return false;
  // One file is one job with its own wire id: cancelling it mid-way leaves the session usable,
  // which a tree download of one root cannot promise.
  if (entries.size() == 1 && !entries.front().directory) {
    const auto& entry = entries.front();
    return engine->downloadFile(entry, expectedFolder, destinationFolder / entry.displayName());
  }
  return engine->downloadSelection(entries, expectedFolder, destinationFolder);
}

void RemoteFilesModel::cancelFileTransfer() {
  if (const auto engine = context_.engine()) engine->cancelFileTransfer();
}

void RemoteFilesModel::observeFinalization(const PSCFileTreeFinalization& record, std::uint32_t sessionID) {
  // The peer callback may itself be unset, unlike the others, which are called without a test.
  // Without a peer the record is dropped, since the history files it by device.
  if (const auto peer = context_.peer ? context_.peer() : std::nullopt) finalizations_.observe(record, *peer, sessionID);
}

void RemoteFilesModel::observeEndedSession(const PSCFileTreeFinalization& record) {
  // With session 7 shown and then closed, session_ is empty but lastSession_ is still 7, so a late
  // record is filed under 7.
  if (const auto session = session_ ? session_ : lastSession_) observeFinalization(record, *session);
}

void RemoteFilesModel::applyFileState(const KeloFileTransferState& files) {
  if (!session_ || *session_ != files.sessionID) return;
  // Runs before the equality check, so a repeated state still hands its record to the history.
  if (files.treeFinalization) observeFinalization(*files.treeFinalization, files.sessionID);
  if (state_.files == files) return;
  state_.files = files;
  publish();
}

void RemoteFilesModel::refresh() {
  const State before = state_;
  // A hidden viewer counts as having no session, so hiding it empties the files too. A change of
  // generation alone keeps them.
  const auto session = context_.visible() ? context_.sessionID() : std::nullopt;
  if (session != session_) {
    // Another session, or none: nothing of the last one's listing or transfer stays.
    session_ = session;
    if (session) lastSession_ = session;
    state_.files = KeloFileTransferState{};
  }
  state_.visible = context_.visible();
  state_.fileAllowed = context_.fileAllowed();
  state_.generation = context_.generation();
  if (!(state_ == before)) publish();
}

}  // namespace velmora
