/*
 * Builds a small modal form with a code field, a label field and two buttons, and passes the typed
 * texts to its owner. The constructor lays everything out and connects the buttons; afterwards
 * showLibrary switches the notice, the save button and the message without touching the typed
 * text. Cancel rejects the dialog directly, while a save leaves closing it to the owner.
 */
#include "KeloAppleUI/SavedDeviceEditor.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/SavedDevicesColours.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

namespace {

QLineEdit* field(const QString& placeholder, const QString& text, const QString& name, QWidget* parent) {
  auto* edit = new QLineEdit(text, parent);
  edit->setObjectName(name);
  edit->setPlaceholderText(placeholder);
  edit->setFont(Win::font(WinText::body));
  edit->setMinimumHeight(28);
  return edit;
}

}  // namespace

SavedDeviceEditor::SavedDeviceEditor(bool editing, const QString& code, const QString& label, Save save,
                                     QWidget* parent)
    : QDialog(parent), editing_(editing) {
  setObjectName(QStringLiteral("saved-device-editor"));
  setWindowTitle(editing ? QStringLiteral("표시 이름 변경") : QStringLiteral("즐겨찾기 추가"));
  setWindowModality(Qt::WindowModal);
  setPalette(Win::darkPalette());
  setAutoFillBackground(true);
  setMinimumWidth(kIdealWidth);
  setMaximumWidth(kMaximumWidth);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(18);
  auto* title = WinText::label(windowTitle(), WinText::headline, QFont::DemiBold, Win::ink, false);
  title->setObjectName(QStringLiteral("saved-device-editor-title"));
  layout->addWidget(title);
  code_ = field(QStringLiteral("접속번호 9자리"), code, QStringLiteral("saved-device-editor-code"), this);
  // In a rename the code is shown but locked; text() still returns it, so the save callback
  // receives it either way.
  code_->setEnabled(!editing);
  layout->addWidget(code_);
  label_ = field(QStringLiteral("표시 이름 · 선택"), label, QStringLiteral("saved-device-editor-label"), this);
  layout->addWidget(label_);
  layout->addWidget(WinText::label(
      QStringLiteral("표시 이름은 이 기기에만 저장됩니다. 서버 별칭과 다르며 비밀번호는 저장하지 않습니다."),
      WinText::caption, QFont::Normal, KeloPalette::muted, true));
  scopeNotice_ = WinText::label(QStringLiteral("접속 서버가 바뀌었습니다. 창을 닫고 다시 선택하세요."), WinText::body,
                                QFont::Normal, savedDevices::kRed, true);
  scopeNotice_->setObjectName(QStringLiteral("saved-device-editor-scope"));
  layout->addWidget(scopeNotice_);
  message_ = WinText::label(QString(), WinText::callout, QFont::Normal, savedDevices::kRed, true);
  message_->setObjectName(QStringLiteral("saved-device-editor-message"));
  layout->addWidget(message_);

  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(QStringLiteral("취소"), this);
  cancel_->setObjectName(QStringLiteral("saved-device-editor-cancel"));
  // With autoDefault off here and on the save button, Return in a field presses neither.
  cancel_->setAutoDefault(false);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  save_ = new QPushButton(QStringLiteral("저장"), this);
  save_->setObjectName(QStringLiteral("saved-device-editor-save"));
  save_->setAutoDefault(false);
  // Just the active and inactive groups are coloured, so the save button keeps the stock disabled
  // look when showLibrary switches it off.
  QPalette prominent = save_->palette();
  prominent.setColor(QPalette::Active, QPalette::Button, Win::primary);
  prominent.setColor(QPalette::Inactive, QPalette::Button, Win::primary);
  prominent.setColor(QPalette::Active, QPalette::ButtonText, Qt::white);
  prominent.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::white);
  save_->setPalette(prominent);
  buttons->addWidget(save_);
  layout->addLayout(buttons);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  // The texts go out as typed, neither trimmed nor checked here.
  connect(save_, &QPushButton::clicked, this, [this, save = std::move(save)] {
    if (save) save(code_->text(), label_->text());
  });
  // Sets the starting state before the height is taken: the scope notice must be hidden by then,
  // or sizeHint would reserve room for it.
  showLibrary(true, QString());
  resize(kIdealWidth, sizeHint().height());
}

// May be called repeatedly; a save button disabled by a changed server is enabled again once
// scopeCurrent is true.
void SavedDeviceEditor::showLibrary(bool scopeCurrent, const QString& message) {
  scopeNotice_->setVisible(!scopeCurrent);
  save_->setEnabled(scopeCurrent);
  WinText::show(message_, message);
}

}  // namespace velmora
