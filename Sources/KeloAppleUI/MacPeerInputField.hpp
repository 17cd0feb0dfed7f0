#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

namespace velmora {

class MacPeerDraftController;

// The one-line entry of a peer's code, alias or password. The application, not the line edit,
// decides what Return and Escape do, and an input-method composition is never cut short: while
// one runs, neither the typed text reaches the owner nor does the owner's text replace it.
// Main thread only.
class MacPeerInputField final : public QLineEdit {
  Q_OBJECT

 public:
  struct Options {
    QString placeholder = {};  // also the accessible name
    QString identifier = {};   // object name
    bool secure = false;
    MacPeerDraftController* draft = nullptr;  // erases the field; only taken when secure
    std::function<void()> submit = {};           // Return; none: the line edit's own handling
    std::function<void()> cancel = {};           // Escape; none: the line edit's own handling
    bool plain = false;  // no bezel or background (the caller draws the box); large bold type
  };

  // `write` is told every change the user makes, outside a composition.
  MacPeerInputField(Options options, std::function<void(const QString&)> write, QWidget* parent = nullptr);
  ~MacPeerInputField() override;

  // What changes between renders: the owner's setter and the two actions.
  void setActions(std::function<void(const QString&)> write, std::function<void()> submit,
                  std::function<void()> cancel);
  void setPlaceholder(const QString& placeholder);
  // Shows the owner's text unless the user is composing in the field; equal text writes nothing.
  void synchronize(const QString& value);

  bool composing() const { return composing_; }
  bool secure() const { return secure_; }
  // For logs and debugging: never the typed text.
  QString description() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  void writeBack();

  std::function<void(const QString&)> write_;
  std::function<void()> submit_;
  std::function<void()> cancel_;
  bool secure_;
  bool plain_;
  QPointer<MacPeerDraftController> draft_;
  bool composing_ = false;
  QString known_;  // the owner's text as last written or synchronized
};

// Erases the secure fields of one form, together with what an erased text could otherwise come
// back from: the field's undo history and a composition in progress. Holds its fields weakly.
class MacPeerDraftController final : public QObject {
  Q_OBJECT

 public:
  explicit MacPeerDraftController(QObject* parent = nullptr);
  ~MacPeerDraftController() override;

  // Lists the field once, however often it is attached.
  void attach(QLineEdit* field);
  // Forgets the field and every field that is gone.
  void detach(QLineEdit* field);
  // Erases every live field; they stay attached, so the form can be erased again.
  void erase();
  // Empties one field; a field being edited also loses its composition, its undo history and the
  // focus.
  static void erase(QLineEdit* field);

  std::size_t entryCount() const { return entries_.size(); }

 private:
  void prune();

  std::vector<QPointer<QLineEdit>> entries_;
};

}  // namespace velmora
