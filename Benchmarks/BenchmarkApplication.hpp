#pragma once

// The window benchmarks' Qt application.
#include <QApplication>
#include <QGuiApplication>

#include <stdlib.h>

#include <string>

namespace velmora::bench {

// The process's one Qt application, made on `display` by the first window benchmark. Qt allows
// one per process, so a later benchmark on another display gets false and must be run alone.
inline bool benchmarkApplication(const std::string& display) {
  static std::string madeOn;
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char name[] = "velmora-benchmarks";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    madeOn = display;
    new QApplication(argc, argv);
  }
  return madeOn == display;
}

}  // namespace velmora::bench
