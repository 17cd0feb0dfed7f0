#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "KeloAppleModels/PeerPasswordActions.hpp"

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace velmora {

class ViewerSessionModel;

// What can be done with the password saved on this computer for the typed target: connect with
// it, choose whether a typed password is saved once the connection shows its first picture, and
// delete it after a confirmation; with the saved-password store's progress and last message. It
// decides only whether its buttons are enabled; everything else is the model's. Main thread only.
class PeerPasswordControls final : public QWidget {
  Q_OBJECT

 public:
  // The host page's action that connects to the target with the saved password.
  using UseStored = std::function<void()>;

  PeerPasswordControls(ViewerSessionModel& model, UseStored useStored, QWidget* parent = nullptr);
  ~PeerPasswordControls() override;

  // The access code or alias as typed, and whether the host page treats it as an alias. A change
  // withdraws a pending removal.
  void setTarget(const QString& target, std::optional<bool> asAlias);
  const QString& target() const { return target_; }

  // The host page's remember flag.
  bool remember() const;
  void setRemember(bool remember);

  // Buttons may act: registered, no viewer, no incoming session, no lookup, no identity read, this
  // user present, nothing suspended, the store idle and a target typed.
  bool mayManage() const;
  // Withdraws the ticket, closes the confirmation and, while no viewer is shown, cancels the
  // saved-password action.
  void clear();

  QCheckBox* rememberToggle() const { return remember_; }
  QPushButton* useButton() const { return use_; }
  QPushButton* removeButton() const { return remove_; }
  QWidget* busyRow() const { return busy_; }
  QLabel* busyNote() const { return busyNote_; }
  QLabel* statusLabel() const { return status_; }
  // The open removal confirmation, or null.
  QMessageBox* confirmation() const;
  const std::optional<PeerPasswordRemoval>& removal() const { return removal_; }

 signals:
  void rememberChanged(bool remember);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void render();
  void askRemoval();
  void showConfirmation(const PeerPasswordRemoval& ticket);
  void closeConfirmation();

  QPointer<ViewerSessionModel> model_;
  UseStored useStored_;
  QString target_;
  std::optional<bool> asAlias_;
  std::optional<PeerPasswordRemoval> removal_;
  std::uint64_t seenRevision_ = 0;
  QPointer<QMessageBox> confirmation_;

  QCheckBox* remember_ = nullptr;
  QPushButton* use_ = nullptr;
  QPushButton* remove_ = nullptr;
  QWidget* busy_ = nullptr;
  QLabel* busyNote_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace velmora
