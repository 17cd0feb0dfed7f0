#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

#include "KeloMacCore/Platform/UUID.hpp"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace velmora {

class FileClipboardModel;

// The viewer's file clipboard panel: files copied here pasted into a folder the host names, the
// host's copied items received into a folder chosen here and then put on this computer's
// clipboard, each only on the user's action. It keeps nothing of its own that decides anything:
// every row follows the model's state. Leaving the screen withdraws local files still waiting for
// the host's folder. Main thread only.
class FileClipboardView final : public QWidget {
  Q_OBJECT

 public:
  // Asks for a folder without blocking; `done` gets it, or none when the user cancelled.
  using FolderPicker =
      std::function<void(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done)>;

  explicit FileClipboardView(FileClipboardModel& model, QWidget* parent = nullptr);
  ~FileClipboardView() override;

  // None: the desktop's folder chooser.
  void setFolderPicker(FolderPicker picker);
  // Chooses a folder for the host's offer and downloads it there, if the offer and the session
  // the panel showed are still current by then.
  void receiveOffer();

 private:
  void refresh();
  void showOfferItems();

  QPointer<FileClipboardModel> model_;
  FolderPicker pickFolder_;
  std::optional<UUID> shownOffer_;

  QPushButton* askTarget_;
  QLabel* localCount_;
  QLineEdit* targetPath_;
  QPushButton* paste_;
  QPushButton* cancelPending_;
  QLabel* offerTitle_;
  QWidget* offerItems_;
  QVBoxLayout* offerItemRows_;
  QPushButton* receive_;
  QPushButton* copyDownloaded_;
  QLabel* message_;
  QProgressBar* progress_;
  QLabel* transferMessage_;
  QPushButton* stopTransfer_;
};

}  // namespace velmora
