#pragma once

// The test build's automation channel: a local socket in the instance's private runtime folder
// through which a test in another process reads and drives the windows by object name. Only the
// test executable links it; the shipped binary has no such channel.
#include <QJsonObject>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace velmora {

class KeloMacApp;

class AutomationServer final : public QObject {
  Q_OBJECT
 public:
  AutomationServer(KeloMacApp& app, const QString& socketPath, QObject* parent = nullptr);
  ~AutomationServer() override;
  bool listening() const;

 private:
  void accept();
  void read(QLocalSocket* socket);
  QByteArray answer(const QByteArray& request);
  QJsonObject chooseInTray(const QString& text);

  KeloMacApp& app_;
  QLocalServer* server_;
  QString path_;
};

}  // namespace velmora
