#include "KeloMacApp/Automation/AutomationServer.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDropEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QTest>
#include <QTextDocument>
#include <QWidget>

#include <memory>

#include "KeloAppleUI/RemoteFilesView.hpp"
#include "KeloAppleUI/WinValueField.hpp"
#include "KeloMacApp/KeloDesktopTray.hpp"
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

// The widget of that name inside the top-level window of that name: two windows may both hold
// one, such as the approval window and the consent sheet.
QWidget* findWidgetIn(const QString& window, const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() != window || !top->isVisible()) continue;
    if (top->objectName() == name) return top;
    if (auto* found = top->findChild<QWidget*>(name)) return found;
  }
  return nullptr;
}

// The row of a table whose first column reads `text`, else -1.
int rowNamed(QTableWidget* table, const QString& text) {
  for (int row = 0; row < table->rowCount(); ++row)
    if (table->item(row, 0) && table->item(row, 0)->text() == text) return row;
  return -1;
}

QString textOf(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->echoMode() == QLineEdit::Normal ? edit->text() : QString();
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
  if (auto* value = dynamic_cast<WinValueField*>(widget)) return value->text();
  if (widget->isWindow()) return widget->windowTitle();
  return widget->accessibleName();
}

// How often the application heard its X clipboard change hands since the channel opened; a test
// that copies in another client waits for it before pressing a button, as a user could not be
// quicker than the X server's notice.
int clipboardChanges = 0;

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

QJsonObject rectOf(const QRect& rect) {
  return {{"x", rect.x()}, {"y", rect.y()}, {"width", rect.width()}, {"height", rect.height()}};
}

// Whether a label has the room its plain text needs: a wrapped one as high as its lines, a single
// line as wide as its text.
bool labelFits(const QLabel& label) {
  if (label.text().contains(u'\n') || Qt::mightBeRichText(label.text())) return true;
  return label.wordWrap() ? label.height() >= label.heightForWidth(label.width())
                          : label.contentsRect().width() >= label.fontMetrics().horizontalAdvance(label.text());
}

// The texts of the labels shown in `window` with less room than their text needs.
QJsonArray clippedLabels(QWidget* window) {
  QJsonArray clipped;
  for (auto* label : window->findChildren<QLabel*>())
    if (label->isVisible() && !label->text().isEmpty() && !labelFits(*label)) clipped.append(label->text());
  return clipped;
}

QPoint pointIn(QWidget* widget, const QJsonObject& request) {
  return request.contains("x") ? QPoint(request.value("x").toInt(), request.value("y").toInt())
                               : widget->rect().center();
}

}  // namespace

// The tray menu as the user opens it from the icon: it rebuilds itself as it shows, and the row is
// clicked where it is drawn. Answers the rows it showed and whether the icon is in a tray host.
QJsonObject AutomationServer::chooseInTray(const QString& text) {
  KeloDesktopTray* tray = app_.tray();
  if (!tray) return failure("no tray");
  QMenu& menu = tray->menu();
  menu.popup(QPoint(0, 0));
  if (!QTest::qWaitForWindowExposed(&menu, 3000)) return failure("the tray menu did not open");
  QJsonArray rows;
  QAction* chosen = nullptr;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) continue;
    rows.append(action->text());
    if (action->text() == text && action->isEnabled()) chosen = action;
  }
  if (!chosen) {
    menu.hide();
    QJsonObject reply = failure("no enabled row " + text);
    reply["rows"] = rows;
    return reply;
  }
  bool triggered = false;
  const auto connection = connect(chosen, &QAction::triggered, this, [&triggered] { triggered = true; });
  const QPoint where = menu.actionGeometry(chosen).center();
  QTest::mouseMove(&menu, where);
  QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, where);
  disconnect(connection);
  if (!triggered) {
    menu.hide();
    return failure("the click did not choose " + text);
  }
  return {{"ok", true}, {"rows", rows}, {"hosted", tray->hosted()}};
}

AutomationServer::AutomationServer(KeloMacApp& app, const QString& socketPath, QObject* parent)
    : QObject(parent), app_(app), server_(new QLocalServer(this)), path_(socketPath) {
  QLocalServer::removeServer(path_);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &AutomationServer::accept);
  connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard) ++clipboardChanges;
  });
  server_->listen(path_);
}

// What the user could read of a watched label: the texts it was actually painted with, at a
// width that holds them; a moment's page counts as much as a lasting one.
bool AutomationServer::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint) {
    if (auto* label = qobject_cast<QLabel*>(watched)) {
      auto found = painted_.find(label->objectName());
      if (found != painted_.end() && !label->text().isEmpty() && labelFits(*label) &&
          (found->second.isEmpty() || found->second.back() != label->text()))
        found->second.append(label->text());
    }
  }
  return QObject::eventFilter(watched, event);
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
        windows.append(QJsonObject{{"name", widget->objectName()},
                                   {"title", widget->windowTitle()},
                                   {"class", QString::fromLatin1(widget->metaObject()->className())},
                                   {"id", static_cast<double>(widget->internalWinId())}});
    reply["windows"] = windows;
  } else if (op == "screenshot") {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !screen->grabWindow(0).save(request.value("path").toString(), "PNG"))
      reply = failure("no screenshot");
  } else if (op == "clipboard-changes") {
    reply["changes"] = clipboardChanges;
  } else if (op == "quit") {
    app_.quit();
  } else if (op == "watch") {
    // From now on the label of that name records the texts it is painted with.
    if (painted_.empty()) qApp->installEventFilter(this);
    painted_[name];
  } else if (op == "painted") {
    reply["texts"] = QJsonArray::fromStringList(painted_[name]);
  } else if (op == "tray") {
    reply = chooseInTray(request.value("text").toString());
  } else if (op == "lock-keyring") {
    // The session's keyring locked as a screen lock or the user locks it: the Secret Service then
    // refuses what the application would keep, without asking.
    QDBusMessage lock = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
    const QDBusMessage locked = QDBusConnection::sessionBus().call(lock, QDBus::Block, 5000);
    if (locked.type() != QDBusMessage::ReplyMessage) reply = failure("keyring not locked: " + locked.errorMessage());
  } else {
    QWidget* widget = request.contains("window") ? findWidgetIn(request.value("window").toString(), name) : findWidget(name);
    if (!widget) return QJsonDocument(failure("no widget " + name)).toJson(QJsonDocument::Compact);
    if (op == "text") {
      reply["text"] = textOf(widget);
      reply["visible"] = widget->isVisible();
      reply["enabled"] = widget->isEnabled();
    } else if (op == "layout") {
      // Where the widget's window lies on the screen and which of its labels lack room.
      QWidget* window = widget->window();
      reply["window"] = rectOf(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
      reply["clipped"] = clippedLabels(window);
      reply["visible"] = widget->isVisible();
    } else if (op == "click") {
      if (!widget->isVisible() || !widget->isEnabled()) return QJsonDocument(failure("not clickable " + name)).toJson(QJsonDocument::Compact);
      if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->click();
      } else {
        if (!activate(widget)) return QJsonDocument(failure("not active " + name)).toJson(QJsonDocument::Compact);
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, pointIn(widget, request));
      }
    } else if (op == "press") {
      // A click answered before it runs: for a button whose click opens a modal dialog, which
      // would hold this answer until the dialog closed.
      auto* button = qobject_cast<QAbstractButton*>(widget);
      if (!button || !button->isVisible() || !button->isEnabled())
        return QJsonDocument(failure("not pressable " + name)).toJson(QJsonDocument::Compact);
      QTimer::singleShot(0, button, [button = QPointer<QAbstractButton>(button)] {
        if (button) button->click();
      });
    } else if (op == "hover") {
      // The real pointer moves there, so the widget sees it enter as it would the user's.
      QCursor::setPos(widget->mapToGlobal(pointIn(widget, request)));
    } else if (op == "type") {
      // Text as the keyboard delivers it; Korean arrives committed, as an input method commits it.
      if (!activate(widget)) return QJsonDocument(failure("not active " + name)).toJson(QJsonDocument::Compact);
      const QString text = request.value("text").toString();
      // A field's old text goes as the typing starts, as after select-all.
      if (auto* edit = qobject_cast<QLineEdit*>(widget); edit && request.value("replace").toBool()) edit->selectAll();
      if (request.value("commit").toBool()) {
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(widget, &event);
      } else {
        QTest::keyClicks(widget, text);
      }
      if (request.value("enter").toBool()) QTest::keyClick(widget, Qt::Key_Return);
    } else if (op == "rows") {
      // The first column of a table, as the user reads it.
      auto* table = qobject_cast<QTableWidget*>(widget);
      if (!table) return QJsonDocument(failure("not a table " + name)).toJson(QJsonDocument::Compact);
      QJsonArray rows;
      for (int row = 0; row < table->rowCount(); ++row) rows.append(table->item(row, 0) ? table->item(row, 0)->text() : QString());
      reply["rows"] = rows;
    } else if (op == "open-row") {
      // A double click on the row, as the user opens a folder.
      auto* table = qobject_cast<QTableWidget*>(widget);
      const int row = table ? rowNamed(table, request.value("row").toString()) : -1;
      if (row < 0) return QJsonDocument(failure("no row " + request.value("row").toString())).toJson(QJsonDocument::Compact);
      table->scrollToItem(table->item(row, 0));
      // The window system's sequence: press, release, then the second press as a double click.
      const QPoint at = table->visualItemRect(table->item(row, 0)).center();
      QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      QTest::mouseRelease(table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    } else if (op == "drag") {
      // A row dragged from one pane and dropped on another: the row is clicked as the drag starts,
      // the source builds what its drag carries, and the target's own drop handler takes it
      // through the events a drop delivers. The pointer's path in between is not played.
      auto* from = dynamic_cast<FilePaneTable*>(widget);
      auto* to = dynamic_cast<FilePaneTable*>(findWidget(request.value("to").toString()));
      if (!from || !to) return QJsonDocument(failure("no panes")).toJson(QJsonDocument::Compact);
      const int row = rowNamed(from, request.value("row").toString());
      if (row < 0) return QJsonDocument(failure("no row " + request.value("row").toString())).toJson(QJsonDocument::Compact);
      from->scrollToItem(from->item(row, 0));
      QTest::mouseClick(from->viewport(), Qt::LeftButton, Qt::NoModifier, from->visualItemRect(from->item(row, 0)).center());
      std::unique_ptr<QMimeData> carried(from->dragRow(from->currentRow()));
      if (!carried) return QJsonDocument(failure("nothing to drag")).toJson(QJsonDocument::Compact);
      const QPoint at = to->viewport()->rect().center();
      QDragEnterEvent enter(at, Qt::CopyAction, carried.get(), Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(to->viewport(), &enter);
      QDragMoveEvent move(at, Qt::CopyAction, carried.get(), Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(to->viewport(), &move);
      QDropEvent drop(at, Qt::CopyAction, carried.get(), Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(to->viewport(), &drop);
      reply["accepted"] = drop.isAccepted();
    } else if (op == "select") {
      // An entry of a picker chosen by its value (or its text), as the user's choice arrives.
      auto* box = qobject_cast<QComboBox*>(widget);
      if (!box || !box->isVisible() || !box->isEnabled()) return QJsonDocument(failure("not selectable " + name)).toJson(QJsonDocument::Compact);
      const QString value = request.value("value").toString();
      int index = box->findData(value);
      if (index < 0) index = box->findText(value);
      if (index < 0) return QJsonDocument(failure("no entry " + value)).toJson(QJsonDocument::Compact);
      box->setCurrentIndex(index);
      Q_EMIT box->activated(index);
    } else {
      reply = failure("unknown op " + op);
    }
  }
  return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

}  // namespace velmora
