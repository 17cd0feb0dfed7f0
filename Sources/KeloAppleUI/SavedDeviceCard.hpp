#pragma once

#include <QColor>
#include <QLocale>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

#include "KeloAppleUI/WinPlainButton.hpp"
#include "KeloMacCore/Engine/Facade/KeloSavedDevices.hpp"

class QLabel;

namespace velmora {

// A named symbol in a square box about 1.6 times its size.
class SavedDeviceSymbol final : public QWidget {
  Q_OBJECT

 public:
  SavedDeviceSymbol(QString symbol, qreal size, QColor colour, QWidget* parent = nullptr);
  const QString& symbol() const { return symbol_; }
  QColor colour() const { return colour_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  qreal size_;
  QColor colour_;
};

// A button of a card, drawn in the light colours: prominent (the accent filled), bordered, or
// bordered with a red title for what removes something.
class SavedDeviceButton final : public QPushButton {
  Q_OBJECT

 public:
  enum class Kind { prominent, bordered, destructive };
  static constexpr int kHeight = 28;
  static constexpr qreal kCornerRadius = 7;

  SavedDeviceButton(const QString& title, Kind kind, QWidget* parent = nullptr);
  Kind kind() const { return kind_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Kind kind_;
};

// The star of a card: filled for a favourite, outlined otherwise; its accessible name says what a
// press does.
class SavedDeviceFavoriteButton final : public WinPlainButton {
  Q_OBJECT

 public:
  SavedDeviceFavoriteButton(std::function<void()> action, QWidget* parent = nullptr);
  void setFavorite(bool favorite);
  bool favorite() const { return favorite_; }
  QSize sizeHint() const override { return {28, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool favorite_ = false;
};

// One saved device as a white card: its name, code and last connection, the favourite star, and
// the connect, rename and delete buttons. The card only shows and reports; the list decides.
class SavedDeviceCard final : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(const SavedDeviceEntry&)> toggleFavorite;
    std::function<void(const SavedDeviceEntry&)> connect;
    std::function<void(const SavedDeviceEntry&)> rename;
    std::function<void(const SavedDeviceEntry&)> remove;
  };

  static constexpr int kInset = 18;
  static constexpr qreal kCornerRadius = 14;

  SavedDeviceCard(const SavedDeviceEntry& entry, Actions actions, QWidget* parent = nullptr);

  // The entry as now listed; `connectEnabled` is the list's verdict for this row.
  void setEntry(const SavedDeviceEntry& entry, bool connectEnabled);
  const SavedDeviceEntry& entry() const { return entry_; }

  // "최근 요청 D · H.264", with empty parts where nothing was recorded.
  static QString requestText(const SavedDeviceEntry& entry);
  // The day of the last connection in the locale's date format (Korean under a C locale); empty
  // when never connected.
  static QString dateText(const SavedDeviceEntry& entry, const QLocale& locale = QLocale());

  QLabel* nameLabel() const { return name_; }
  QPushButton* connectButton() const { return connect_; }
  QPushButton* renameButton() const { return rename_; }
  QPushButton* deleteButton() const { return delete_; }
  SavedDeviceFavoriteButton* favoriteButton() const { return favorite_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SavedDeviceEntry entry_;
  Actions actions_;
  QLabel* name_;
  QLabel* code_;
  QLabel* never_;
  QLabel* date_;
  QLabel* request_;
  SavedDeviceFavoriteButton* favorite_;
  QPushButton* connect_;
  QPushButton* rename_;
  QPushButton* delete_;
};

}  // namespace velmora
