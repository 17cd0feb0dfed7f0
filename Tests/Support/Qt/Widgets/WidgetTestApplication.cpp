// Linked as objects into every test binary that builds widgets: its application must be a
// QApplication, whichever test asks for it first.
#include <QApplication>

#include "Support/Qt/QtTestApplication.hpp"

namespace velmora::testing {
namespace {

QCoreApplication* makeWidgetApplication(int& argc, char** argv) { return new QApplication(argc, argv); }

[[maybe_unused]] const bool installed = [] {
  setQtTestApplicationMaker(makeWidgetApplication);
  return true;
}();

}  // namespace
}  // namespace velmora::testing
