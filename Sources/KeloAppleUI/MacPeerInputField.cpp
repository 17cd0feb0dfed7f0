#include "KeloAppleUI/MacPeerInputField.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPalette>

#include <algorithm>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

MacPeerInputField::MacPeerInputField(Options options, std::function<void(const QString&)> write, QWidget* parent)
    : QLineEdit(parent),
      write_(std::move(write)),
      submit_(std::move(options.submit)),
      cancel_(std::move(options.cancel)),
      secure_(options.secure),
      plain_(options.plain) {
  setObjectName(options.identifier);
  setEchoMode(secure_ ? QLineEdit::Password : QLineEdit::Normal);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  if (plain_) {
    // The surrounding box draws the bezel; the field only its text.
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFont(Win::font(16, QFont::Bold));
    setAutoFillBackground(false);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, Win::ink);
    QColor placeholderColour = Win::muted;
    placeholderColour.setAlphaF(0.75f);
    colours.setColor(QPalette::PlaceholderText, placeholderColour);
    setPalette(colours);
  } else {
    setFont(QApplication::font());
  }
  setPlaceholder(options.placeholder);
  connect(this, &QLineEdit::textEdited, this, [this] {
    if (!composing_) writeBack();
  });
  connect(this, &QLineEdit::editingFinished, this, &MacPeerInputField::writeBack);
  if (secure_ && options.draft) {
    draft_ = options.draft;
    draft_->attach(this);
  }
}

MacPeerInputField::~MacPeerInputField() {
  if (secure_ && draft_) {
    MacPeerDraftController::erase(this);
    draft_->detach(this);
  }
  disconnect(this, nullptr, this, nullptr);
}

void MacPeerInputField::setActions(std::function<void(const QString&)> write, std::function<void()> submit,
                                   std::function<void()> cancel) {
  write_ = std::move(write);
  submit_ = std::move(submit);
  cancel_ = std::move(cancel);
}

void MacPeerInputField::setPlaceholder(const QString& placeholder) {
  if (placeholderText() != placeholder) setPlaceholderText(placeholder);
  setAccessibleName(placeholder);
}

void MacPeerInputField::synchronize(const QString& value) {
  if (text() == value) return;
  if (hasFocus() && composing_) return;
  known_ = value;
  setText(value);
}

QString MacPeerInputField::description() const {
  return QStringLiteral("MacPeerInputField(identifier: \"%1\", secure: %2, value: <redacted>)")
      .arg(objectName(), secure_ ? QStringLiteral("true") : QStringLiteral("false"));
}

void MacPeerInputField::writeBack() {
  // Only what the owner does not hold yet: the end of editing (also when a window closes) writes
  // nothing the typing already wrote.
  if (text() == known_) return;
  known_ = text();
  if (write_) write_(known_);
}

void MacPeerInputField::keyPressEvent(QKeyEvent* event) {
  // While composing, Return and Escape belong to the input method.
  if (!composing_) {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && submit_) {
      event->accept();
      submit_();
      return;
    }
    if (key == Qt::Key_Escape && cancel_) {
      event->accept();
      cancel_();
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

void MacPeerInputField::inputMethodEvent(QInputMethodEvent* event) {
  // Set before the line edit applies the event: a commit that ends the composition is written back.
  composing_ = !event->preeditString().isEmpty();
  QLineEdit::inputMethodEvent(event);
}

MacPeerDraftController::MacPeerDraftController(QObject* parent) : QObject(parent) {}

MacPeerDraftController::~MacPeerDraftController() = default;

void MacPeerDraftController::prune() {
  std::erase_if(entries_, [](const QPointer<QLineEdit>& entry) { return entry.isNull(); });
}

void MacPeerDraftController::attach(QLineEdit* field) {
  prune();
  std::erase(entries_, QPointer<QLineEdit>(field));
  entries_.emplace_back(field);
}

void MacPeerDraftController::detach(QLineEdit* field) {
  std::erase_if(entries_, [field](const QPointer<QLineEdit>& entry) { return entry.isNull() || entry == field; });
}

void MacPeerDraftController::erase() {
  std::vector<QPointer<QLineEdit>> live;
  std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(live),
               [](const QPointer<QLineEdit>& entry) { return !entry.isNull(); });
  prune();
  for (const auto& field : live) {
    if (field) erase(field);
  }
}

void MacPeerDraftController::erase(QLineEdit* field) {
  if (!field) return;
  const bool editing = field->hasFocus();
  if (editing) {
    // The composition is dropped, not committed: an empty event clears the field's preedit and the
    // input method forgets what it held.
    QInputMethodEvent clear;
    QCoreApplication::sendEvent(field, &clear);
    QGuiApplication::inputMethod()->reset();
  }
  // setText, unlike clear(), also drops the undo and redo history.
  field->setText(QString());
  if (editing) field->clearFocus();
}

}  // namespace velmora
