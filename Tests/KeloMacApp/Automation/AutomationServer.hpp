#pragma once

// The test build's automation channel: a local socket in the instance's private runtime folder
// through which a test in another process reads and drives the windows by object name. Only the
// test executable links it; the shipped binary has no such channel.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>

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
  bool eventFilter(QObject* watched, QEvent* event) override;

  KeloMacApp& app_;
  QLocalServer* server_;
  QString path_;
  // Labels watched by name and each text they were drawn with on the screen, in order.
  std::map<QString, QStringList> painted_;
};

}  // namespace velmora
