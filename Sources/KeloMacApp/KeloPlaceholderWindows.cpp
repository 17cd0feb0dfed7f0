/*
 * Builds a bare window with a fixed notice above a status line, which is rewritten from the model
 * each time it reports a change.
 */
#include "KeloMacApp/KeloPlaceholderWindows.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "KeloAppleUI/ViewerSessionModel.hpp"

namespace velmora {

QWidget* makeNoticeWindow(ViewerSessionModel& model, const char* title, const char* notice) {
  auto* window = new QWidget;
  window->setWindowTitle(QString::fromUtf8(title));
  auto* layout = new QVBoxLayout(window);
  auto* text = new QLabel(QString::fromUtf8(notice), window);
  text->setWordWrap(true);
  auto* status = new QLabel(window);
  layout->addWidget(text);
  layout->addWidget(status);
  // With the window as context, the connection ends when the window is destroyed, before status
  // could dangle.
  QObject::connect(&model, &ViewerSessionModel::changed, window, [&model, status] {
    status->setText(model.status() + QStringLiteral(" · ") + model.incomingStatus());
  });
  return window;
}

}  // namespace velmora
