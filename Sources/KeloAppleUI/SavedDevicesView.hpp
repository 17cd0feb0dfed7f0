#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloSavedDevices.hpp"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace velmora {

class SavedDeviceCard;
class SavedDeviceEditor;
class SavedDevicesModel;

// The recents or the favourites of the gateway this computer is registered with: a search field,
// one card per saved device, the favourite form and the delete confirmation. It stores nothing:
// every change goes through the library, and the view follows every change the library announces.
// Main thread only.
class SavedDevicesView final : public QWidget {
  Q_OBJECT

 public:
  // Takes the access code of the row the user chose to connect to.
  using PrepareConnection = std::function<void(const std::string& code)>;

  SavedDevicesView(SavedDevicesModel& library, bool favorites, bool mayConnect, PrepareConnection prepareConnection,
                   QWidget* parent = nullptr);
  ~SavedDevicesView() override;

  // Whether the page allows starting a connection now; false disables every connect button.
  void setMayConnect(bool mayConnect);
  bool mayConnect() const { return mayConnect_; }
  bool favorites() const { return favorites_; }

  // The cards in the order shown.
  std::vector<SavedDeviceCard*> cards() const;
  SavedDeviceCard* card(std::string_view code) const;
  // The open form or confirmation, or null.
  SavedDeviceEditor* editor() const;
  QMessageBox* deleteConfirmation() const;
  QLineEdit* searchField() const { return search_; }
  // Null on the recents list.
  QPushButton* addButton() const { return add_; }
  QPushButton* reloadButton() const { return reload_; }
  QWidget* emptyState() const { return empty_; }
  QLabel* emptyText() const { return emptyText_; }
  QLabel* messageLabel() const { return message_; }
  QLabel* scopeLabel() const { return scope_; }

 private:
  struct Editor {
    SavedGatewayScope gateway;
    std::optional<SavedDeviceEntry> row;  // absent: add a favourite
    QPointer<QDialog> sheet;
  };

  void render();
  void renderCards(const std::vector<SavedDeviceEntry>& rows);
  void openEditor(std::optional<SavedDeviceEntry> row);
  void save(const QString& code, const QString& label);
  void askDelete(const SavedDeviceEntry& row);
  void confirmDelete();
  void connectTo(const SavedDeviceEntry& row);

  QPointer<SavedDevicesModel> library_;
  bool favorites_;
  bool mayConnect_;
  PrepareConnection prepareConnection_;
  std::optional<Editor> editor_;
  std::optional<SavedDeviceEntry> deleting_;
  QPointer<QDialog> confirmation_;

  QLabel* scope_;
  QLineEdit* search_;
  QPushButton* add_ = nullptr;
  QLabel* message_;
  QPushButton* reload_;
  QWidget* cardsBox_;
  QVBoxLayout* cardsLayout_;
  // By address text, in the order shown.
  std::map<std::string, SavedDeviceCard*> cards_;
  std::vector<SavedDeviceCard*> order_;
  QWidget* empty_;
  QLabel* emptyText_;
};

}  // namespace velmora
