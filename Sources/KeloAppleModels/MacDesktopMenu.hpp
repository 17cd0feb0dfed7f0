#pragma once

#include <QString>

#include <optional>
#include <vector>

#include "KeloAppleModels/MacDesktopActions.hpp"

namespace velmora {

class ViewerSessionModel;

// What a menu shows, read once each time its content is built.
struct MacDesktopMenuState {
  MacDesktopActions::Status status = MacDesktopActions::Status::offline;
  std::optional<QString> localCode;  // only while registered
  bool canShowViewer = false;
  bool canStopAll = false;

  static MacDesktopMenuState make(const ViewerSessionModel* model, const MacDesktopActions& actions);
};

// One row of the tray menu or of the application's tools menu.
struct MacDesktopMenuRow {
  enum class Kind { text, separator, button };
  Kind kind = Kind::text;
  QString text;
  QString shortcut;  // portable key sequence text, e.g. "Ctrl+Q"
  bool enabled = true;
  std::optional<MacDesktopActions::Action> action;
  QString toolTip;
  bool destructive = false;

  bool operator==(const MacDesktopMenuRow&) const = default;
};

// The rows top to bottom; the quit row and its separator only with `includesQuit`.
std::vector<MacDesktopMenuRow> macDesktopMenuRows(const MacDesktopMenuState& state, bool includesQuit);

}  // namespace velmora
