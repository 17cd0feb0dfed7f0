#pragma once

#include <QString>

class QFileDialog;
class QWidget;

namespace velmora {

// The desktop's standard dialogs as this application opens them: in Korean, starting where a user
// keeps documents. Main thread.
namespace KeloStandardDialogs {

// Makes Qt's own texts and forms Korean for the whole application, once: Qt's Korean catalogue
// (file dialogs, standard buttons), the few texts it lacks, and Korean as the default locale, so
// that Qt writes document types and numbers the Korean way whatever the session's locale. False
// when Qt's Korean catalogue is not installed (the rest holds all the same).
bool installKorean();

// Qt's own file dialog, whatever the desktop offers, its sizes and dates in Korean forms and its
// detail columns and width made to show them whole.
void makeKorean(QFileDialog& dialog);

// The folder a save dialog starts in: the user's documents folder when it exists, else home.
QString saveFolder();

// A save dialog for `fileName` in saveFolder(), window-modal over `parent`, deleted on close.
QFileDialog* saveDialog(QWidget* parent, const QString& title, const QString& fileName, const QString& filter);

// A dialog choosing one folder, starting in the home folder, deleted on close.
QFileDialog* folderDialog(QWidget* parent, const QString& title);

}  // namespace KeloStandardDialogs

}  // namespace velmora
