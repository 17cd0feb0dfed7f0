#pragma once

class QCoreApplication;

namespace velmora::testing {

// The test process's one Qt application: the one that exists, else a new one on the offscreen
// platform unless QT_QPA_PLATFORM names another. Made on first use and kept until the process
// ends, since Qt allows one application object at a time and every Qt test of the binary shares it.
// It is a QGuiApplication, so that model tests need no widgets; binaries that link the widgets'
// support (Support/Qt/Widgets) get a QApplication instead.
QCoreApplication& qtTestApplication();

// How the application above is made; the widgets' support sets it before main runs.
using QtTestApplicationMaker = QCoreApplication* (*)(int& argc, char** argv);
void setQtTestApplicationMaker(QtTestApplicationMaker maker);

}  // namespace velmora::testing
