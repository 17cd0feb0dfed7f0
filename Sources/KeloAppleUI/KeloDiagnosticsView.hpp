#pragma once

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>

#include "KeloAppleUI/KeloDiagnosticsExport.hpp"

class QLabel;
class QPlainTextEdit;

namespace velmora {

class ControlDiagnosticsModel;
class FileFinalizationHistory;
class WinButton;

// The diagnostics section of the settings page: the recent control lines, the button that
// saves a snapshot through the save dialog, what the file holds, and the result of the last save.
class KeloDiagnosticsView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kShownLines = 80;

  // Where the file goes: empty when the user cancelled. The save dialog unless replaced.
  using ChooseLocation = std::function<QString(QWidget* parent, const KeloDiagnosticDocument& document)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `finalizations` none: no record of unconfirmed transfers above the lines.
  explicit KeloDiagnosticsView(ControlDiagnosticsModel& diagnostics, FileFinalizationHistory* finalizations = nullptr,
                               QWidget* parent = nullptr);

  void setLocationChooser(ChooseLocation choose) { choose_ = std::move(choose); }
  void setClock(Clock clock) { clock_ = std::move(clock); }

  QString linesText() const;
  QString message() const { return message_; }
  WinButton* exportButton() const { return button_; }

  // The button's action: builds the snapshot of now, asks where to save it and saves it.
  void exportDiagnostics();

 private:
  void showLines();
  void setMessage(const QString& text);

  QPointer<ControlDiagnosticsModel> diagnostics_;
  ChooseLocation choose_;
  Clock clock_;
  QString message_;
  QPlainTextEdit* lines_ = nullptr;
  WinButton* button_ = nullptr;
  QLabel* result_ = nullptr;
};

}  // namespace velmora
