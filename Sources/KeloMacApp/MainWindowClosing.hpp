#pragma once

class QWidget;

namespace velmora {

class ViewerSessionModel;

// What closing the main window does. With the tray icon on a tray host the window only hides: the
// application goes on in the tray. Without one nothing would be left to reach it by, so closing
// quits while no connection runs, and while one runs the window stays and says how to end it.
class MainWindowClosing {
 public:
  enum class Outcome { hide, quit, keepOpen };

  static Outcome decide(bool trayHosted, bool connectionRunning);
  // A connection this computer views or shares, or a request waiting for the local user.
  static bool connectionRunning(const ViewerSessionModel& model);
  // The note shown over `window` when it stays open; window-modal, closes itself when dismissed.
  static QWidget* showHowToEnd(QWidget& window);
  static const char* noteTitle();
  static const char* noteText();
};

}  // namespace velmora
