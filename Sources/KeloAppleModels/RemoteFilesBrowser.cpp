/*
 * Drives a two-pane file transfer view: a local folder read straight from disk, and a remote
 * folder whose listing and transfers belong to the files model. Local edits go to state_ and are
 * announced by publish when they differ from published_, while model changes arrive in
 * modelChanged, which compares them with the seen values. A transfer starts in sendURLs or
 * receive, is marked running by began and ends in modelChanged, which keeps its outcome before
 * listing both panes again. The footer texts are worked out from both states on each call.
 */
#include "KeloAppleModels/RemoteFilesBrowser.hpp"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <utility>

#include "KeloAppleModels/KoreanForms.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"

namespace velmora {

namespace {

// Also the mark by which loadLocal recognises its own notice and clears it once a folder opens, so
// no other notice may begin with this text.
const QString kFolderCannotOpen = QStringLiteral("이 폴더를 열 수 없습니다: ");
const QString kNewFolderFailed = QStringLiteral("새 폴더를 만들 수 없습니다.");
const QString kSendCount = QStringLiteral("보낼 항목은 한 번에 1~32개까지 선택하세요.");
const QString kSendRefused =
    QStringLiteral("보내기를 시작하지 못했습니다. 같은 이름이 원격 폴더에 있거나 연결이 바뀌었습니다.");
const QString kDropWhileBusy = QStringLiteral("진행 중인 작업이 끝난 뒤 다시 놓으세요.");
const QString kNoRemoteFolder = QStringLiteral("먼저 받을 원격 폴더를 여세요.");
const QString kListRefused =
    QStringLiteral("원격 폴더를 열 수 없습니다. 진행 중인 작업이 끝난 뒤 다시 시도하세요.");
const QString kJoinRefused = QStringLiteral("이 폴더 이름은 열 수 없습니다.");
const QString kReceiveCount = QStringLiteral("가져올 항목은 한 번에 1~32개까지 선택하세요.");
const QString kReceiveRefused =
    QStringLiteral("가져오기를 시작하지 못했습니다. 같은 이름이 내 컴퓨터 폴더에 있거나 연결이 바뀌었습니다.");

// Qt names ~/Desktop even where there is none: only a folder that exists is offered.
QString standardFolder(QStandardPaths::StandardLocation location) {
  for (const auto& folder : QStandardPaths::standardLocations(location))
    if (QFileInfo(folder).isDir()) return folder;
  // Reached when none of the listed locations is an existing folder, so callers get a path in
  // every case.
  return QDir::homePath();
}

// Both ends are allowed. The two count notices above spell the range out in words, so they need
// editing if maxBatch changes.
bool inBatch(qsizetype count) { return count >= 1 && count <= KeloFileRules::maxBatch; }

}  // namespace

QString LocalFolders::desktop() { return standardFolder(QStandardPaths::DesktopLocation); }
QString LocalFolders::documents() { return standardFolder(QStandardPaths::DocumentsLocation); }
QString LocalFolders::downloads() { return standardFolder(QStandardPaths::DownloadLocation); }
QString LocalFolders::home() { return QDir::homePath(); }

RemoteFilesBrowser::RemoteFilesBrowser(RemoteFilesModel& files, QString localFolder, QObject* parent)
    : QObject(parent), files_(files) {
  state_.localFolder = localFolder.isEmpty() ? LocalFolders::desktop() : std::move(localFolder);
  published_ = state_;
  // The seen values start from the model as it is now, so the first change signal reacts just to
  // what moved since construction. A permission already granted therefore triggers no listing in
  // modelChanged; appeared asks for that one.
  seenPath_ = remote().path;
  seenAllowed_ = fileAllowed();
  seenGeneration_ = files_.state().generation;
  seenBusy_ = remote().busy;
  connect(&files_, &RemoteFilesModel::changed, this, &RemoteFilesBrowser::modelChanged);
}

RemoteFilesBrowser::~RemoteFilesBrowser() = default;

const KeloFileTransferState& RemoteFilesBrowser::remote() const { return files_.state().files; }
bool RemoteFilesBrowser::fileAllowed() const { return files_.state().fileAllowed; }

void RemoteFilesBrowser::publish() {
  // Compares the browser's own state alone. A change in the model would go unnoticed here, which
  // is why modelChanged emits by itself.
  if (state_ == published_) return;
  published_ = state_;
  emit changed();
}

void RemoteFilesBrowser::setNotice(const QString& text) {
  state_.notice = text;
  publish();
}

// ---------------------------------------------------------------- rules

bool RemoteFilesBrowser::blocked() const { return !fileAllowed() || remote().busy || remote().reconnectRequired; }
// An empty path means no folder is open to receive files. The local selection is left out of this
// test because a drop brings its own paths.
bool RemoteFilesBrowser::canSendBase() const { return !blocked() && !remote().path.empty(); }
bool RemoteFilesBrowser::canSend() const { return canSendBase() && !state_.localSelection.empty(); }
bool RemoteFilesBrowser::canReceive() const {
  return !blocked() && !remote().path.empty() && remoteSelectionCount() > 0;
}

int RemoteFilesBrowser::remoteSelectionCount() const {
  // The parent row may be part of the selection but is not something to receive: ".." with two
  // files counts as 2, and ".." alone counts as 0, which keeps canReceive false.
  const auto parent = KeloFileEntry{"..", 0, true}.id();
  return static_cast<int>(std::count_if(state_.remoteSelection.begin(), state_.remoteSelection.end(),
                                        [&](const std::string& id) { return id != parent; }));
}

// ---------------------------------------------------------------- reactions

void RemoteFilesBrowser::appeared() {
  loadLocal(state_.localFolder);
  state_.remotePathText = QString::fromStdString(remote().path);
  publish();
  // Lists just when no folder is open and nothing runs, so showing the view again leaves an open
  // remote folder where it was.
  if (fileAllowed() && remote().path.empty() && !remote().busy) files_.listFiles(std::nullopt);
}

void RemoteFilesBrowser::modelChanged() {
  const auto& r = remote();
  // The path text is overwritten only when the folder really changed, so progress signals do not
  // wipe what the user is typing. The selection goes too, as its ids belong to the folder just
  // left.
  if (r.path != seenPath_) {
    seenPath_ = r.path;
    state_.remotePathText = QString::fromStdString(r.path);
    state_.remoteSelection.clear();
  }
  if (fileAllowed() != seenAllowed_) {
    // Stored before listFiles is called, so a change signal arriving during that call would not
    // ask for the listing a second time.
    seenAllowed_ = fileAllowed();
    state_.remoteSelection.clear();
    if (seenAllowed_) files_.listFiles(std::nullopt);
  }
  // Has to come before the end-of-transfer test: clearing transferRunning here keeps a transfer of
  // the former generation from being taken as ended, which would store an outcome and refresh both
  // panes.
  if (files_.state().generation != seenGeneration_) {
    seenGeneration_ = files_.state().generation;
    state_.remoteSelection.clear();
    state_.transferRunning = false;
    state_.outcome.clear();
  }
  // The end of a transfer this browser started: busy fell, or, where the main thread saw only its
  // last state (a short transfer, or one refused at once), the client has spoken since.
  const bool ended = state_.transferRunning && !r.busy && (seenBusy_ || r.message != startMessage_);
  // Updated after the test above, which needs the previous value, and before the calls below,
  // which may lead back here. In the usual course one signal stores true while busy, and the next
  // finds busy false and ends the transfer.
  seenBusy_ = r.busy;
  if (ended) {
    state_.transferRunning = false;
    // Kept before the listings that follow replace the client's message.
    state_.outcome.end(r, movedFraction());
    // Both panes refresh once.
    loadLocal(state_.localFolder);
    if (!r.path.empty()) files_.listFiles(r.path);
  }
  // The model's state is part of what the browser shows: a change of it alone is a change too.
  published_ = state_;
  emit changed();
}

// ---------------------------------------------------------------- the local pane

namespace {

// Runs of digits by value, the text between them as the locale orders it without case; the
// collator's own numeric mode is missing where Qt has no ICU, so the runs are compared here.
int naturalCompare(const QString& a, const QString& b, const QCollator& collator) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = a[i].isDigit(), digitB = b[j].isDigit();
    auto run = [](const QString& s, qsizetype& k, bool digits) {
      const auto start = k;
      while (k < s.size() && s[k].isDigit() == digits) ++k;
      return QStringView(s).mid(start, k - start);
    };
    if (digitA && digitB) {
      auto x = run(a, i, true), y = run(b, j, true);
      while (x.size() > 1 && x.front() == u'0') x = x.mid(1);
      while (y.size() > 1 && y.front() == u'0') y = y.mid(1);
      // With leading zeros gone the longer run is the larger number, so nothing is converted and
      // no run is too long to compare: for img9 and img10 the lengths 1 and 2 decide. Runs of
      // equal length compare as text. 007 and 7 tie, and the comparison goes on behind them.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c;
      continue;
    }
    // One name is at a digit and the other at text: digits go first, so 1a sorts before a1.
    if (digitA != digitB) return digitA ? -1 : 1;
    const auto x = run(a, i, false), y = run(b, j, false);
    if (const int c = collator.compare(x, y); c != 0) return c;
  }
  // Everything compared so far tied, so the name with characters left goes last: a comes before
  // a1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace

void RemoteFilesBrowser::sortEntries(std::vector<LocalFileEntry>& entries) {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Folders come before files, then names decide. Names that tie, such as a7 and a07, keep the
  // order in which they were read because the sort is stable.
  std::stable_sort(entries.begin(), entries.end(), [&](const LocalFileEntry& a, const LocalFileEntry& b) {
    if (a.directory != b.directory) return a.directory;
    return naturalCompare(a.name, b.name, collator) < 0;
  });
}

void RemoteFilesBrowser::loadLocal(const QString& folder) {
  QDir dir(folder);
  const QFileInfo info(folder);
  // Checked before anything is replaced: a refused path leaves the entries, the selection and
  // localFolder alone, and the path field returns to the folder still on show.
  if (!info.isDir() || !info.isReadable() || !dir.isReadable()) {
    state_.notice = kFolderCannotOpen + folder;
    state_.localPathText = state_.localFolder;
    publish();
    return;
  }
  std::vector<LocalFileEntry> entries;
  // System brings in broken links, which the other filters leave out. Hidden is not requested, so
  // hidden files stay unlisted.
  const auto listed = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
  entries.reserve(static_cast<std::size_t>(listed.size()));
  for (const auto& item : listed) {
    // The existence test follows links, so a link whose target is missing fails it and is kept by
    // the second test.
    if (!item.exists() && !item.isSymLink()) continue;  // gone, or unreadable
    LocalFileEntry entry;
    entry.path = item.absoluteFilePath();
    entry.name = item.fileName();
    entry.directory = item.isDir();
    // Folders and sizes below 1 are stored as 0, so a negative size never reaches the unsigned
    // cast.
    entry.size = entry.directory || item.size() < 1 ? 0 : static_cast<std::uint64_t>(item.size());
    const auto modified = item.lastModified();
    if (modified.isValid()) entry.modified = modified;
    entries.push_back(std::move(entry));
  }
  sortEntries(entries);
  // A folder that opened answers the last one that did not.
  if (state_.notice.startsWith(kFolderCannotOpen)) state_.notice.clear();
  state_.localEntries = std::move(entries);
  state_.localFolder = QFileInfo(folder).absoluteFilePath();
  state_.localPathText = state_.localFolder;
  // The selection is held by absolute path and cut down to rows that still exist: a refresh keeps
  // it, while opening another folder empties it.
  std::set<QString> kept;
  for (const auto& entry : state_.localEntries) {
    if (state_.localSelection.contains(entry.path)) kept.insert(entry.path);
  }
  state_.localSelection = std::move(kept);
  publish();
}

void RemoteFilesBrowser::submitLocalPath(const QString& text) {
  QString path = text;
  // A tilde is expanded when it stands alone or before a slash. With the home folder /home/u,
  // ~/Music becomes /home/u/Music, since mid(1) keeps the slash. Other text starting with a tilde
  // is taken literally.
  if (path == QStringLiteral("~")) path = QDir::homePath();
  else if (path.startsWith(QStringLiteral("~/"))) path = QDir::homePath() + path.mid(1);
  loadLocal(path);
}

void RemoteFilesBrowser::localUp() {
  if (state_.localFolder == QStringLiteral("/")) return;
  QDir dir(state_.localFolder);
  if (dir.cdUp()) loadLocal(dir.absolutePath());
}

QString RemoteFilesBrowser::newFolderName(const std::function<bool(const QString&)>& exists) {
  QString candidate = QStringLiteral("새 폴더");
  // The plain name is tried first, so numbering starts at 2; with the plain name and number 2
  // taken, the answer ends in 3.
  for (int n = 2; exists(candidate); ++n) candidate = QStringLiteral("새 폴더 %1").arg(n);
  return candidate;
}

void RemoteFilesBrowser::newLocalFolder() {
  const QDir dir(state_.localFolder);
  const QString name = newFolderName([&](const QString& candidate) {
    // A link with a missing target fails the existence test but still occupies the name, and mkdir
    // would fail on it.
    return QFileInfo::exists(dir.filePath(candidate)) || QFileInfo(dir.filePath(candidate)).isSymLink();
  });
  if (!dir.mkdir(name)) {
    setNotice(kNewFolderFailed);
    return;
  }
  loadLocal(state_.localFolder);
}

void RemoteFilesBrowser::setLocalSelection(std::set<QString> selection) {
  state_.localSelection = std::move(selection);
  publish();
}

void RemoteFilesBrowser::setLocalPathText(const QString& text) {
  state_.localPathText = text;
  publish();
}

void RemoteFilesBrowser::setDropTarget(bool local, bool on) {
  (local ? state_.localDropTarget : state_.remoteDropTarget) = on;
  publish();
}

void RemoteFilesBrowser::send() {
  state_.notice.clear();
  QStringList paths;
  // Walks the rows, not the set, so the paths go out in the order shown and a selected path
  // without a row is left out.
  for (const auto& entry : state_.localEntries) {
    if (state_.localSelection.contains(entry.path)) paths.push_back(entry.path);
  }
  sendURLs(paths);
}

void RemoteFilesBrowser::sendURLs(const QStringList& paths) {
  state_.notice.clear();
  if (!inBatch(paths.size())) return setNotice(kSendCount);
  // Read here and handed over with the sources, which ties the request to the generation and
  // remote folder on show at this moment.
  const auto generation = files_.state().generation;
  const std::optional<std::string> expected = remote().path;
  std::vector<std::filesystem::path> sources;
  for (const auto& path : paths) sources.emplace_back(path.toStdString());
  const bool anyFolder =
      std::any_of(paths.begin(), paths.end(), [](const QString& path) { return QFileInfo(path).isDir(); });
  bool started = false;
  // A single folder sends the whole batch this way, including plain files next to it. uploadFile
  // is left for exactly one plain file.
  if (anyFolder) started = files_.uploadFolders(sources, generation, expected);
  else if (sources.size() == 1) started = files_.uploadFile(sources.front(), generation, expected);
  else started = files_.uploadFiles(sources, generation, expected);
  if (started) {
    QStringList names;
    for (const auto& path : paths) names.push_back(QFileInfo(path).fileName());
    // Called for an accepted request only; a refusal leaves transferRunning and the former outcome
    // untouched.
    began(names);
    state_.activeDirection = QStringLiteral("send");
  } else {
    state_.notice = kSendRefused;
  }
  publish();
}

// Takes the newline-separated ids made by remoteDragPayload. Each path answers true, so the drop
// counts as handled even when it is ignored or refused with a notice.
bool RemoteFilesBrowser::dropRemoteEntries(const QByteArray& payload) {
  const QString text = QString::fromUtf8(payload);
  if (text.toUtf8() != payload) return true;  // not UTF-8: taken, and ignored
  std::set<std::string> ids;
  for (const auto& piece : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) ids.insert(piece.toStdString());
  if (ids.empty()) return true;
  if (blocked()) {
    setNotice(kDropWhileBusy);
    return true;
  }
  // The dropped ids become the selection, which receive reads back. Ids without a row in the
  // current listing fall away there, and if none match the count notice appears.
  state_.remoteSelection = std::move(ids);
  receive();
  return true;
}

// ---------------------------------------------------------------- the remote pane

void RemoteFilesBrowser::listRemote(std::optional<std::string> path) {
  state_.notice.clear();
  // Success changes no path here: the path text and selection follow once the model reports the
  // new folder to modelChanged.
  if (!files_.listFiles(std::move(path))) state_.notice = kListRefused;
  publish();
}

std::optional<std::string> RemoteFilesBrowser::remoteParent(const std::string& path) {
  // The answer has three forms: nullopt when no folder is open and there is nowhere to go, an
  // empty string for the drive list, otherwise a path.
  if (path.empty()) return std::nullopt;
  if (path.front() != '/') {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto end = path.find('\\', start);
      auto piece = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!piece.empty()) pieces.push_back(std::move(piece));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Only a drive's folder has a parent to list: a drive root, a share (\\server\share) or
    // anything else without a drive goes to the drive list, never to a path without its root.
    const bool drive = path.size() >= 2 && path[1] == ':' && !pieces.empty() && pieces.front() == path.substr(0, 2);
    if (pieces.size() < 2 || !drive) return std::string();
    std::string parent;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) parent += pieces[i] + '\\';
    return parent;
  }
  if (path == "/") return std::string();
  auto trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  // Cutting at position 0 would leave an empty string, which stands for the drive list, so /home
  // answers /. For /home/u/ the trailing slash is gone by now and the answer is /home.
  if (slash == 0 || slash == std::string::npos) return std::string("/");
  return trimmed.substr(0, slash);
}

void RemoteFilesBrowser::remoteUp() {
  if (auto parent = remoteParent(remote().path)) listRemote(std::move(*parent));
}

void RemoteFilesBrowser::openRemote(const KeloFileEntry& entry) {
  if (entry.isParent()) return remoteUp();
  // Without an open folder there is nothing to join to, so the entry's name is itself the path to
  // list.
  if (remote().path.empty()) return listRemote(entry.name);
  auto joined = KeloFileRules::join(remote().path, entry.name);
  if (!joined) return setNotice(kJoinRefused);
  listRemote(std::move(*joined));
}

void RemoteFilesBrowser::receive() {
  state_.notice.clear();
  std::vector<KeloFileEntry> chosen;
  for (const auto& entry : remote().entries) {
    // The parent row is skipped even when selected, so a selection of that row alone ends in the
    // count notice.
    if (!entry.isParent() && state_.remoteSelection.contains(entry.id())) chosen.push_back(entry);
  }
  if (!inBatch(static_cast<qsizetype>(chosen.size()))) return setNotice(kReceiveCount);
  if (files_.downloadSelection(chosen, state_.localFolder.toStdString(), files_.state().generation, remote().path)) {
    QStringList names;
    for (const auto& entry : chosen) names.push_back(QString::fromStdString(entry.displayName()));
    began(names);
    state_.activeDirection = QStringLiteral("receive");
  } else {
    state_.notice = kReceiveRefused;
  }
  publish();
}

void RemoteFilesBrowser::setRemoteSelection(std::set<std::string> selection) {
  state_.remoteSelection = std::move(selection);
  publish();
}

void RemoteFilesBrowser::setRemotePathText(const QString& text) {
  state_.remotePathText = text;
  publish();
}

std::optional<QByteArray> RemoteFilesBrowser::remoteDragPayload(const KeloFileEntry& entry) const {
  if (entry.isParent()) return std::nullopt;
  std::vector<std::string> ids;
  // A row inside the selection carries all of it, while a row outside carries just itself and
  // leaves the selection as it was. The parent's id may travel along; receive skips it.
  if (state_.remoteSelection.contains(entry.id())) {
    ids.assign(state_.remoteSelection.begin(), state_.remoteSelection.end());
  } else {
    ids.push_back(entry.id());
  }
  QByteArray payload;
  for (const auto& id : ids) {
    if (!payload.isEmpty()) payload.append('\n');
    payload.append(id.data(), static_cast<qsizetype>(id.size()));
  }
  return payload;
}

void RemoteFilesBrowser::dropLocalFiles(const QStringList& paths) {
  if (paths.isEmpty()) return;
  // The missing folder takes precedence: with no remote path its notice appears even if the model
  // is busy too.
  if (!canSendBase()) return setNotice(remote().path.empty() ? kNoRemoteFolder : kDropWhileBusy);
  // One row of a multiple selection dragged across carries the whole selection.
  if (paths.size() == 1 && state_.localSelection.size() >= 2 && state_.localSelection.contains(paths.front())) {
    QStringList selected;
    for (const auto& entry : state_.localEntries) {
      if (state_.localSelection.contains(entry.path)) selected.push_back(entry.path);
    }
    return sendURLs(selected);
  }
  sendURLs(paths);
}

// transferRunning stays set until modelChanged sees the end, so a cancelled transfer also gets its
// outcome and refresh there.
void RemoteFilesBrowser::cancelTransfer() { files_.cancelFileTransfer(); }

void RemoteFilesBrowser::began(const QStringList& names) {
  state_.transferRunning = true;
  state_.outcome.begin(names);
  // The baseline for the end test in modelChanged; without it a transfer whose busy phase went
  // unseen could stay marked as running.
  startMessage_ = remote().message;
}

// ---------------------------------------------------------------- the footer

QString RemoteFilesBrowser::statusText() const {
  // Missing permission outranks the reconnect demand, and both outrank whatever activity is going
  // on.
  if (!fileAllowed()) return QStringLiteral("파일 권한 없음");
  if (remote().reconnectRequired) return QStringLiteral("다시 연결 필요");
  if (!remote().busy) return QStringLiteral("대기");
  if (state_.activeDirection == QStringLiteral("send")) return QStringLiteral("보내는 중");
  if (state_.activeDirection == QStringLiteral("receive")) return QStringLiteral("가져오는 중");
  return QStringLiteral("작업 중");
}

QString RemoteFilesBrowser::selectionText() const {
  return QStringLiteral("내 컴퓨터 %1 / 원격 %2").arg(state_.localSelection.size()).arg(remoteSelectionCount());
}

// A transfer that was cancelled or failed moved nothing more: its bar is empty, its text says so.
bool RemoteFilesBrowser::stoppedShort() const {
  const auto& r = remote();
  // The model's own flags count only after busy has fallen, so a failure flag set while work goes
  // on does not empty the bar by itself.
  return state_.outcome.stoppedShort(r) || (!r.busy && (r.failure || r.cancelled));
}

// The bar drops to 0 after a stop, whereas modelChanged passes movedFraction to the outcome and so
// hands over the share actually reached.
double RemoteFilesBrowser::progressValue() const { return stoppedShort() ? 0 : movedFraction(); }

double RemoteFilesBrowser::movedFraction() const {
  const auto& r = remote();
  if (r.batchCount > 0 && r.batchBytes != 0) {
    // progress covers the item under way, so it is added to the finished bytes only while the
    // batch is active: 300 finished plus 100 under way out of 800 gives 0.5. The cap holds the
    // result at 1.0 if more bytes are reported than announced.
    const double done = static_cast<double>(r.batchCompletedBytes) + (r.batchActive ? static_cast<double>(r.progress) : 0);
    return std::min(done / static_cast<double>(r.batchBytes), 1.0);
  }
  // Also serves a batch without a byte total. With no total of either kind the answer is 0, which
  // avoids a division by zero.
  if (r.total != 0) return std::min(static_cast<double>(r.progress) / static_cast<double>(r.total), 1.0);
  return 0;
}

QString RemoteFilesBrowser::byteCount(std::uint64_t bytes) { return KoreanForms::byteCount(bytes); }

QString RemoteFilesBrowser::progressText() const {
  const auto& r = remote();
  if (stoppedShort()) {
    if (const auto text = state_.outcome.progressText(); !text.isEmpty()) return text;
    return r.failure ? QStringLiteral("실패") : QStringLiteral("취소됨");
  }
  QString text;
  if (r.batchCount >= 1) {
    text = QStringLiteral("%1/%2개 · ").arg(r.batchCompleted).arg(r.batchCount);
  } else if (r.total == 0) {
    return QStringLiteral(" ");
  } else {
    text = byteCount(r.progress) + QStringLiteral(" / ") + byteCount(r.total) + QStringLiteral(" · ");
  }
  // The cast cuts off and does not round, so 0.999 shows as 99.
  return text + QString::number(static_cast<int>(progressValue() * 100)) + QStringLiteral("%");
}

QString RemoteFilesBrowser::resultText() const {
  // The first text found wins, so a notice hides all the others until an action or a successful
  // folder load clears it.
  if (!state_.notice.isEmpty()) return state_.notice;
  if (!remote().uncertainRemotePath.empty()) {
    return QStringLiteral("상대 저장 결과 확인 필요: ") + QString::fromStdString(remote().uncertainRemotePath);
  }
  if (!remote().requestMessage.empty()) return QString::fromStdString(remote().requestMessage);
  // During new work the kept outcome is shown only if it holds for the model's present state;
  // otherwise the client's running message comes through.
  if (!remote().busy || state_.outcome.holds(remote())) {
    if (const auto outcome = state_.outcome.resultText(); !outcome.isEmpty()) return outcome;
  }
  if (!remote().message.empty()) return QString::fromStdString(remote().message);
  return QStringLiteral("진행 중인 전송 없음");
}

QString RemoteFilesBrowser::reconnectText() const {
  if (!fileAllowed() || !remote().reconnectRequired) return {};
  return QStringLiteral(
      "이 연결에서는 파일 전송을 더 할 수 없습니다. 중단된 작업의 응답이 늦게 오면 새 요청의 응답과 구별할 수 "
      "없기 때문입니다. 연결을 끊고 다시 연결하면 파일 전송을 다시 할 수 있습니다.");
}

QString RemoteFilesBrowser::stopTitle() const {
  return remote().batchActive ? QStringLiteral("남은 전송 중지") : QStringLiteral("취소");
}

// Once a single transfer is committing it can no longer be stopped, but an active batch can, since
// its remaining items may still be called off.
bool RemoteFilesBrowser::canStop() const { return remote().busy && (!remote().committing || remote().batchActive); }

}  // namespace velmora
