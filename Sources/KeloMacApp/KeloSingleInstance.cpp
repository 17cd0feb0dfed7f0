/*
 * Lets one process per runtime directory be the application, with a file lock to decide and a
 * local socket to talk. claim() checks the directory and then loops: holding the lock it listens
 * and is first, otherwise it connects, sends its arguments as one line of JSON and waits for the
 * answer. In the running process serve() reads that line, answers and emits activated(). The lock
 * and the server last as long as the object, so it has to live as long as the application does.
 */
#include "KeloMacApp/KeloSingleInstance.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace velmora {

namespace {

constexpr char kAnswer[] = "ok\n";

// Compact JSON writes a newline inside an argument as an escape, so the last byte is the only line
// end and one readLine() takes the whole message.
QByteArray message(const QStringList& arguments) {
  return QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n';
}

// One element that is not a string rejects the whole message, while an empty array is valid and
// gives an empty list.
std::optional<QStringList> readMessage(const QByteArray& line) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  QStringList arguments;
  for (const auto& value : document.array()) {
    if (!value.isString()) return std::nullopt;
    arguments << value.toString();
  }
  return arguments;
}

}  // namespace

KeloSingleInstance::KeloSingleInstance(QString runtimeDirectory, QObject* parent)
    : QObject(parent), runtime_(std::move(runtimeDirectory)) {}

KeloSingleInstance::~KeloSingleInstance() {
  if (server_) server_->close();
  // The socket goes before the lock, so that a start that takes the lock finds no live socket.
  if (lock_ >= 0) ::close(lock_);
}

QString KeloSingleInstance::directory() const { return runtime_ + QStringLiteral("/velmora"); }

QString KeloSingleInstance::socketPath() const { return directory() + QStringLiteral("/instance"); }

QString KeloSingleInstance::prepareDirectory() {
  const QByteArray path = QFile::encodeName(directory());
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
    return QStringLiteral("실행 폴더 %1을(를) 만들 수 없습니다: %2").arg(directory(), QString::fromLocal8Bit(strerror(errno)));
  struct stat info {};
  // Another user's folder, or one others may write to, could answer in this application's place.
  if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0)
    return QStringLiteral("실행 폴더 %1이(가) 이 사용자만 쓸 수 있는 폴더가 아닙니다.").arg(directory());
  return {};
}

bool KeloSingleInstance::tryLock() {
  if (lock_ >= 0) return true;
  const QByteArray path = QFile::encodeName(directory() + QStringLiteral("/instance.lock"));
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
  // lock after this process ends.
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a lock held elsewhere fail at once, so that claim() can go on to the socket.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  lock_ = fd;
  return true;
}

bool KeloSingleInstance::listen(QString* error) {
  // Holding the lock, any socket left here belongs to a process that is gone.
  QLocalServer::removeServer(socketPath());
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) {
    *error = QStringLiteral("실행 중인지 알리는 소켓을 열 수 없습니다: %1").arg(server_->errorString());
    server_.reset();
    return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (auto* socket = server_->nextPendingConnection()) serve(socket);
  });
  return true;
}

void KeloSingleInstance::serve(QLocalSocket* socket) {
  // A start that says nothing in time, or too much, is dropped; the application goes on.
  auto* deadline = new QTimer(socket);
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, socket, &QLocalSocket::abort);
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (!socket->canReadLine()) {
      if (socket->bytesAvailable() > kMessageLimit) socket->abort();
      return;
    }
    // The extra byte is room for the newline: 65536 bytes of text plus one. A longer line is cut
    // there, which leaves a JSON array without its end.
    const auto arguments = readMessage(socket->readLine(kMessageLimit + 1).trimmed());
    if (!arguments) return socket->abort();
    socket->write(kAnswer);
    // This closes only after the pending answer is written, whereas abort() would discard it.
    socket->disconnectFromServer();
    emit activated(*arguments);
  });
  deadline->start(static_cast<int>(kPatience.count()));
}

KeloSingleInstance::Claim KeloSingleInstance::claim(const QStringList& arguments,
                                                     std::chrono::milliseconds patience) {
  // Without an absolute path there is no lock and no socket: such a start counts as first and
  // guarded() stays false.
  if (runtime_.isEmpty() || !runtime_.startsWith(u'/')) return {Outcome::first, {}};
  if (const QString error = prepareDirectory(); !error.isEmpty()) return {Outcome::failed, error};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The waits share one deadline: of 5000 ms, 1200 spent connecting leave 3800 for the write and
  // the answer. The floor of 0 matters because Qt takes -1 as no time limit.
  const auto left = [&] {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, rest.count()));
  };
  for (;;) {
    if (tryLock()) {
      QString error;
      if (!listen(&error)) return {Outcome::failed, error};
      return {Outcome::first, {}};
    }
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(left())) {
      socket.write(message(arguments));
      socket.waitForBytesWritten(left());
      // The answer may come in pieces, so reading goes on until a newline, 16 bytes or a failed
      // wait.
      QByteArray answer;
      while (!answer.contains('\n') && answer.size() < 16 && socket.waitForReadyRead(left())) answer += socket.readAll();
      answer += socket.readAll();
      if (answer == kAnswer) return {Outcome::handedOver, {}};
      return {Outcome::failed, QStringLiteral("실행 중인 Velmora가 시작 요청을 받지 않았습니다.")};
    }
    if (left() == 0) return {Outcome::failed, QStringLiteral("실행 중인 Velmora가 응답하지 않습니다.")};
    // The lock's holder is starting and does not listen yet, or has just quit.
    QThread::msleep(20);
  }
}

}  // namespace velmora
