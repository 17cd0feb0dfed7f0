#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <string_view>

class QLabel;

namespace velmora {

class PeerPasswordActions;

// The viewer window's word that a password the user asked to keep was not kept: the saved-password
// coordinator's failure texts, from the moment the save fails until the user closes the note or
// the session ends (which clears the coordinator's text). It keeps itself over the bottom edge of
// its parent, above whatever the parent shows. Main thread only.
class PeerPasswordSaveNotice final : public QWidget {
  Q_OBJECT

 public:
  PeerPasswordSaveNotice(PeerPasswordActions& passwords, QWidget* parent);

  // The coordinator's texts for a save that did not happen.
  static bool isSaveFailure(std::string_view message);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void place();

  QPointer<PeerPasswordActions> passwords_;
  QLabel* text_ = nullptr;
  QString dismissed_;
};

}  // namespace velmora
