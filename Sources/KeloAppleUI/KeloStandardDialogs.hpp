#pragma once

#include <QString>

class QFileDialog;
class QWidget;

namespace velmora {

// The desktop's standard dialogs as this application opens them: in Korean, starting where a user
// keeps documents. Main thread.
namespace KeloStandardDialogs {

// Loads Qt's own Korean texts (file dialogs, standard buttons) into the application, once; false
// when they are not installed.
bool installKoreanTranslations();

// The folder a save dialog starts in: the user's documents folder when it exists, else home.
QString saveFolder();

// A save dialog for `fileName` in saveFolder(), window-modal over `parent`, deleted on close.
QFileDialog* saveDialog(QWidget* parent, const QString& title, const QString& fileName, const QString& filter);

}  // namespace KeloStandardDialogs

}  // namespace velmora
