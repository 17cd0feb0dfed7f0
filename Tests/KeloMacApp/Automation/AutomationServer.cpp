#include "KeloMacApp/Automation/AutomationServer.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "KeloAppleUI/WinValueField.hpp"
#include "KeloMacApp/KeloMacApp.hpp"

namespace velmora {
namespace {

// The visible widget of that name, else any of that name.
QWidget* findWidget(const QString& name) {
  QWidget* hidden = nullptr;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (widget->objectName() != name) continue;
    if (widget->isVisible()) return widget;
    if (!hidden) hidden = widget;
  }
  return hidden;
}

QString textOf(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->echoMode() == QLineEdit::Normal ? edit->text() : QString();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* value = dynamic_cast<WinValueField*>(widget)) return value->text();
  if (widget->isWindow()) return widget->windowTitle();
  return widget->accessibleName();
}

QJsonObject failure(const QString& error) { return {{"ok", false}, {"error", error}}; }

// Input goes where the user's would: to the focused widget of the active window. Without a window
// manager activation is the X server's focus, which arrives as an event.
bool activate(QWidget* widget) {
  widget->window()->activateWindow();
  widget->window()->raise();
  if (!QTest::qWaitFor([widget] { return widget->isActiveWindow(); }, 3000)) return false;
  widget->setFocus(Qt::OtherFocusReason);
  return QTest::qWaitFor([widget] { return widget->hasFocus(); }, 1000);
}

QPoint pointIn(QWidget* widget, const QJsonObject& request) {
  return request.contains("x") ? QPoint(request.value("x").toInt(), request.value("y").toInt())
                               : widget->rect().center();
}

}  // namespace

AutomationServer::AutomationServer(KeloMacApp& app, const QString& socketPath, QObject* parent)
    : QObject(parent), app_(app), server_(new QLocalServer(this)), path_(socketPath) {
  QLocalServer::removeServer(path_);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &AutomationServer::accept);
  server_->listen(path_);
}

AutomationServer::~AutomationServer() {
  server_->close();
  QFile::remove(path_);
}

bool AutomationServer::listening() const { return server_->isListening(); }

void AutomationServer::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  }
}

void AutomationServer::read(QLocalSocket* socket) {
  while (socket->canReadLine()) {
    const QByteArray reply = answer(socket->readLine().trimmed());
    socket->write(reply + '\n');
    socket->flush();
  }
}

// One JSON request a line, one JSON answer a line: {"op": …, "name": widget name, …}.
QByteArray AutomationServer::answer(const QByteArray& line) {
  const QJsonObject request = QJsonDocument::fromJson(line).object();
  const QString op = request.value("op").toString();
  const QString name = request.value("name").toString();
  QJsonObject reply{{"ok", true}};
  if (op == "windows") {
    QJsonArray windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible())
        windows.append(QJsonObject{{"name", widget->objectName()}, {"title", widget->windowTitle()}});
    reply["windows"] = windows;
  } else if (op == "screenshot") {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(0).save(request.value("path").toString(), "PNG"))
      reply = failure("no screenshot");
  } else if (op == "quit") {
    app_.quit();
  } else {
    QWidget* widget = findWidget(name);
    if (!widget) return QJsonDocument(failure("no widget " + name)).toJson(QJsonDocument::Compact);
    if (op == "text") {
      reply["text"] = textOf(widget);
      reply["visible"] = widget->isVisible();
      reply["enabled"] = widget->isEnabled();
    } else if (op == "click") {
      if (!widget->isVisible() || !widget->isEnabled()) return QJsonDocument(failure("not clickable " + name)).toJson(QJsonDocument::Compact);
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->click();
      } else {
        if (!activate(widget)) return QJsonDocument(failure("not active " + name)).toJson(QJsonDocument::Compact);
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, pointIn(widget, request));
      }
    } else if (op == "hover") {
      // The real pointer moves there, so the widget sees it enter as it would the user's.
      QCursor::setPos(widget->mapToGlobal(pointIn(widget, request)));
    } else if (op == "type") {
      // Text as the keyboard delivers it; Korean arrives committed, as an input method commits it.
      if (!activate(widget)) return QJsonDocument(failure("not active " + name)).toJson(QJsonDocument::Compact);
      const QString text = request.value("text").toString();
      if (request.value("commit").toBool()) {
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(widget, &event);
      } else {
        QTest::keyClicks(widget, text);
      }
      if (request.value("enter").toBool()) QTest::keyClick(widget, Qt::Key_Return);
    } else {
      reply = failure("unknown op " + op);
    }
  }
  return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

}  // namespace velmora
