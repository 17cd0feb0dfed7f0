/*
 * Builds small widgets that forms share, handing each to the given parent so that Qt deletes it
 * along with the form.
 */
#include "KeloAppleUI/FormButtons.hpp"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>

namespace velmora {

QPushButton* formButton(const QString& title, const char* name, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  return button;
}

QWidget* waitingRow(const char* name, const char* stopName, QWidget* parent, std::function<void()> stop) {
  auto* row = new QWidget(parent);
  row->setObjectName(QString::fromLatin1(name));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* progress = new QProgressBar(row);
  // Equal limits put the bar in Qt's busy mode, which moves without reporting progress.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedSize(48, 6);
  layout->addWidget(progress);
  auto* button = formButton(QStringLiteral("대기 중단"), stopName, row);
  // The row is the connection's context, so destroying the row also drops the stop callback.
  QObject::connect(button, &QPushButton::clicked, row, std::move(stop));
  layout->addWidget(button);
  layout->addStretch();
  return row;
}

}  // namespace velmora
