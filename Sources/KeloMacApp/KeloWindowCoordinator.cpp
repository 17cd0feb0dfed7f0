/*
 * Keeps at most one live window per identifier, made on demand by a registered factory, and opens
 * some of them by itself when the model changes. follow() connects the model's signals; the
 * handlers compare the new state with what was last shown and call open() only on a change.
 */
#include "KeloMacApp/KeloWindowCoordinator.hpp"

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"

namespace velmora {

KeloWindowCoordinator::KeloWindowCoordinator(QObject* parent) : QObject(parent) {}

KeloWindowCoordinator::~KeloWindowCoordinator() {
  // A window already destroyed elsewhere has left a null pointer here, and deleting null does
  // nothing.
  for (auto& window : windows_) delete window.data();
}

void KeloWindowCoordinator::registerWindow(const QString& identifier, Factory factory) {
  factories_.insert(identifier, std::move(factory));
}

QWidget* KeloWindowCoordinator::existing(const QString& identifier) const {
  return windows_.value(identifier).data();
}

bool KeloWindowCoordinator::isShown(const QString& identifier) const {
  auto* window = existing(identifier);
  return window && window->isVisible();
}

QWidget* KeloWindowCoordinator::open(const QString& identifier) {
  auto* window = existing(identifier);
  if (!window) {
    auto factory = factories_.value(identifier);
    if (!factory) return nullptr;
    window = factory();
    // A failed factory stores nothing, so the next open() tries it again.
    if (!window) return nullptr;
    // Closing hides it: the one instance comes back as it was.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setObjectName(identifier);
    windows_.insert(identifier, window);
  }
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
  emit windowOpened(identifier);
  return window;
}

void KeloWindowCoordinator::follow(ViewerSessionModel& model) {
  model_ = &model;
  // A viewer already visible now counts as shown; only a later change from hidden to visible opens
  // the window.
  viewerShown_ = model.viewer().state().visible;
  connect(&model.incoming(), &IncomingRequestModel::changed, this, &KeloWindowCoordinator::incomingChanged);
  // The viewer window opens when an outgoing session appears, once for each.
  connect(&model.viewer(), &OutgoingViewerModel::changed, this, [this] {
    const bool visible = model_ && model_->viewer().state().visible;
    if (visible && !viewerShown_) open(QString::fromLatin1(viewerWindowID));
    viewerShown_ = visible;
  });
  incomingChanged();
}

void KeloWindowCoordinator::incomingChanged() {
  if (!model_) return;
  // A new request opens the approval window once; the same request does not reopen it.
  const auto prompt = model_->incoming().prompt();
  if (prompt && shownPrompt_ != prompt->id) {
    // Recorded before open(), so a change signalled while the window is being made does not open
    // it a second time.
    shownPrompt_ = prompt->id;
    open(QString::fromLatin1(approvalWindowID));
  } else if (!prompt) {
    shownPrompt_.reset();
  }
  // Only the step from inactive to active opens the window, so a user who closes it during a
  // session is not interrupted again.
  const bool active = model_->incoming().sessionActive();
  if (active && !sessionShown_) open(QString::fromLatin1(sessionWindowID));
  sessionShown_ = active;
}

}  // namespace velmora
