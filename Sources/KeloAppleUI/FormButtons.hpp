#pragma once

#include <QString>

#include <functional>

class QPushButton;
class QWidget;

namespace velmora {

// A form's push button, named for tests. None is a default button: Return in a field of the form
// does nothing.
QPushButton* formButton(const QString& title, const char* name, QWidget* parent);

// The line a form shows while it waits for an answer: a running bar and a button that stops the
// wait. The caller shows and hides it.
QWidget* waitingRow(const char* name, const char* stopName, QWidget* parent, std::function<void()> stop);

}  // namespace velmora
