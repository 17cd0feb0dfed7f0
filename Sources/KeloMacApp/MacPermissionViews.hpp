#pragma once

#include <QWidget>

#include "KeloAppleModels/MacPermissionModels.hpp"

class QLabel;

namespace velmora {

// The screen-capture row: a heading by state, what the check found or what to do, a "다시 확인"
// button, and a note that a permission alone sends nothing. Checks again each time it is shown.
class MacScreenPermissionView final : public QWidget {
  Q_OBJECT
 public:
  // None: the display of this session's environment.
  explicit MacScreenPermissionView(MacPermissionModel::Check check = {}, QWidget* parent = nullptr);

  MacScreenPermissionModel& permission() { return *permission_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  MacScreenPermissionModel* permission_;
  QLabel* title_;
  QLabel* message_;
};

// The input-injection row: what the check found or what to do, a "다시 확인" button, and a note that input is still asked for with every request. Checks again each time it is shown and
// whenever the application becomes active.
class MacInputPermissionView final : public QWidget {
  Q_OBJECT
 public:
  explicit MacInputPermissionView(MacPermissionModel::Check check = {}, QWidget* parent = nullptr);

  MacInputPermissionModel& permission() { return *permission_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  MacInputPermissionModel* permission_;
  QLabel* message_;
};

}  // namespace velmora
