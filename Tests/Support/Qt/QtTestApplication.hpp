#pragma once

class QCoreApplication;

namespace velmora::testing {

// The test process's one Qt application: the one that exists, else a new QApplication (widget
// tests need one) on the offscreen platform unless QT_QPA_PLATFORM names another. Made on first
// use and kept until the process ends, since Qt allows one application object at a time and every
// Qt test of the binary shares it.
QCoreApplication& qtTestApplication();

}  // namespace velmora::testing
