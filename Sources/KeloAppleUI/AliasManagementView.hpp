#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace velmora {

class AliasManagementModel;
class ViewerSessionModel;

// The form in which the user registers, replaces or releases this computer's alias at the gateway:
// a section, closed at first, with the alias, its management password (never kept: emptied on
// every submit and whenever the registration, the lifecycle, the user's presence or the section's
// visibility changes, which also stops waiting for a change) and the release confirmation. Every
// text of an outcome comes from the alias model. Main thread only.
class AliasManagementView final : public QWidget {
  Q_OBJECT

 public:
  explicit AliasManagementView(ViewerSessionModel& viewer, QWidget* parent = nullptr);
  ~AliasManagementView() override;

  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);
  // The release confirmation while it is shown.
  QMessageBox* deleteConfirmation() const;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  struct Watched {
    bool lifecycleSuspended = false;
    bool gatewayReady = false;
    QString accessCode;
    quint64 explicitStopRevision = 0;
    bool incomingBusy = false;
    bool viewerVisible = false;
    bool localInputActive = true;
  };

  void refresh();
  Watched watched() const;
  // Empties the password, withdraws the confirmation and stops waiting for a change.
  void reset();
  void submit(bool set);
  void askToRelease();
  void withdrawConfirmation();
  void clearPassword();

  QPointer<ViewerSessionModel> viewer_;
  AliasManagementModel& manager_;
  bool expanded_ = false;
  Watched last_;

  QToolButton* disclosure_ = nullptr;
  QWidget* content_ = nullptr;
  QLineEdit* alias_ = nullptr;
  QLineEdit* password_ = nullptr;
  QPushButton* set_ = nullptr;
  QPushButton* release_ = nullptr;
  QWidget* busyRow_ = nullptr;
  QLabel* unavailable_ = nullptr;
  QLabel* result_ = nullptr;
  QLabel* caption_ = nullptr;
  QLabel* historyFull_ = nullptr;
  QWidget* historyRow_ = nullptr;
  QLabel* historyMessage_ = nullptr;
  QPushButton* reread_ = nullptr;
  QPushButton* forget_ = nullptr;
  QPointer<QMessageBox> confirmation_;
};

}  // namespace velmora
