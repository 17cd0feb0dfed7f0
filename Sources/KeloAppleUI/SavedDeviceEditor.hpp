#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace velmora {

// The sheet that adds a favourite by access code or renames a saved device. It keeps only what is
// typed; whether the server is still the one it was opened for and the library's notice come from
// its list at every change, and the list decides what a save does and whether the sheet closes.
class SavedDeviceEditor final : public QDialog {
  Q_OBJECT

 public:
  // Takes the code and label texts as typed.
  using Save = std::function<void(const QString& code, const QString& label)>;

  static constexpr int kIdealWidth = 380;
  static constexpr int kMaximumWidth = 440;

  // `editing`: a rename, whose code field cannot be changed.
  SavedDeviceEditor(bool editing, const QString& code, const QString& label, Save save, QWidget* parent);

  // The list's current view of the library.
  void showLibrary(bool scopeCurrent, const QString& message);

  bool editing() const { return editing_; }
  QLineEdit* codeField() const { return code_; }
  QLineEdit* labelField() const { return label_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* scopeNotice() const { return scopeNotice_; }
  QLabel* messageLabel() const { return message_; }

 private:
  bool editing_;
  QLineEdit* code_;
  QLineEdit* label_;
  QLabel* scopeNotice_;
  QLabel* message_;
  QPushButton* cancel_;
  QPushButton* save_;
};

}  // namespace velmora
