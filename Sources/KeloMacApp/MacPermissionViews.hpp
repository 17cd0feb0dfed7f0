#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace velmora {

class DispatchQueue;
namespace desktop {
class Dot;
}

// One permission row of the settings page: what the probe found and a button that probes again.
// The probe talks to the X server, so it runs on a queue of its own and only its answer comes back
// to the main thread.
class MacPermissionView : public QWidget {
  Q_OBJECT

 public:
  using Probe = std::function<bool()>;
  struct Texts {
    QString title;
    QString granted;
    QString missing;
    QString action;
  };

  MacPermissionView(Texts texts, Probe probe, QWidget* parent = nullptr);
  ~MacPermissionView() override;

  // Probes again; the row says "확인 중" until the answer arrives.
  void check();
  // None while the first probe runs.
  std::optional<bool> granted() const { return granted_; }

 signals:
  void checked();

 private:
  void show(std::optional<bool> granted);

  Texts texts_;
  Probe probe_;
  std::unique_ptr<DispatchQueue> queue_;
  std::uint64_t request_ = 0;
  std::optional<bool> granted_;
  desktop::Dot* dot_;
  QLabel* state_;
  QPushButton* again_;
};

// Screen capture: the display opens and an image of its root window can be read.
class MacScreenPermissionView final : public MacPermissionView {
  Q_OBJECT
 public:
  explicit MacScreenPermissionView(Probe probe = {}, QWidget* parent = nullptr);
};

// Input: the display takes injected keyboard and mouse input (XTEST).
class MacInputPermissionView final : public MacPermissionView {
  Q_OBJECT
 public:
  explicit MacInputPermissionView(Probe probe = {}, QWidget* parent = nullptr);
};

}  // namespace velmora
