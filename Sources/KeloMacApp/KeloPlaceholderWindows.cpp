#include "KeloMacApp/KeloPlaceholderWindows.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "KeloAppleUI/ViewerSessionModel.hpp"

namespace velmora {

namespace {

QString spaced(const QString& code) {
  if (code.size() != 9) return code;
  return code.left(3) + ' ' + code.mid(3, 3) + ' ' + code.mid(6);
}

}  // namespace

QWidget* makeStatusMainWindow(ViewerSessionModel& model) {
  auto* window = new QWidget;
  window->setWindowTitle(QStringLiteral("Velmora"));
  window->setMinimumSize(1000, 520);
  window->resize(1036, 560);
  auto* layout = new QVBoxLayout(window);
  auto* status = new QLabel(window);
  status->setObjectName(QStringLiteral("kelo-status"));
  auto* code = new QLabel(window);
  code->setObjectName(QStringLiteral("host-access-code"));
  auto* error = new QLabel(window);
  error->setWordWrap(true);
  layout->addWidget(status);
  layout->addWidget(code);
  layout->addWidget(error);
  layout->addStretch();
  auto refresh = [&model, status, code, error] {
    status->setText(model.status());
    code->setText(model.gatewayReady() ? spaced(model.accessCode()) : QString());
    error->setText(model.error());
  };
  QObject::connect(&model, &ViewerSessionModel::changed, window, refresh);
  refresh();
  return window;
}

QWidget* makeNoticeWindow(ViewerSessionModel& model, const char* title, const char* notice) {
  auto* window = new QWidget;
  window->setWindowTitle(QString::fromUtf8(title));
  auto* layout = new QVBoxLayout(window);
  auto* text = new QLabel(QString::fromUtf8(notice), window);
  text->setWordWrap(true);
  auto* status = new QLabel(window);
  layout->addWidget(text);
  layout->addWidget(status);
  QObject::connect(&model, &ViewerSessionModel::changed, window, [&model, status] {
    status->setText(model.status() + QStringLiteral(" · ") + model.incomingStatus());
  });
  return window;
}

}  // namespace velmora
