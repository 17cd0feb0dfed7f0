#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>

#include "KeloMacApp/MacIncomingWindows.hpp"

class QLabel;

namespace velmora {

class ViewerSessionModel;

// The small floating box shown while this computer serves a viewer: who is connected, over which
// route, what is allowed, the verification code and how long the request has run, with a way to
// the settings and a button that ends the session. When the session ends it says so and closes
// 1.5 s later, unless another session started in the meantime.
class WinIncomingSessionBox final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 300;
  static constexpr int kCloseDelayMs = 1500;

  struct Options {
    IncomingWindowClock clock;
    std::function<void()> showSettings;  // "상세/권한": the main window on its settings page
  };

  explicit WinIncomingSessionBox(ViewerSessionModel& model, Options options = {}, QWidget* parent = nullptr);

  QString elapsed() const;
  void tick();
  QString titleText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void modelChanged();
  void refresh();

  QPointer<ViewerSessionModel> model_;
  Options options_;
  bool active_ = false;
  std::uint64_t session_ = 0;  // counts sessions seen starting; a pending close belongs to one

  QLabel* title_;
  QLabel* status_;
  QLabel* peer_;
  QLabel* rights_;
  QWidget* codeBlock_;
  QLabel* code_;
  QLabel* elapsed_;
  QWidget* stopFiles_;
  QWidget* stopClipboard_;
};

}  // namespace velmora
