#include "KeloAppleUI/MacRemoteInputView.hpp"

#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QWheelEvent>


namespace velmora {
namespace {

constexpr std::uint16_t kCapsLockUsage = 57;

// X11 reports key codes 8 above the evdev codes the shared key table is written in.
std::optional<std::uint16_t> usage(const QKeyEvent& event) {
  const quint32 native = event.nativeScanCode();
  if (native < 8 || native > 0xFFFF) return std::nullopt;
  return MacViewerKeyboard::hid(static_cast<std::uint16_t>(native - 8));
}

std::optional<std::uint8_t> buttonNumber(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return 1;
    case Qt::RightButton:
      return 2;
    case Qt::MiddleButton:
      return 3;
    default:
      return std::nullopt;
  }
}

}  // namespace

MacRemoteInputView::MacRemoteInputView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("remoteInputView"));
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  composition_ = new QLabel(this);
  composition_->setObjectName(QStringLiteral("remoteInputComposition"));
  composition_->setAutoFillBackground(true);
  composition_->setPalette(QGuiApplication::palette());
  composition_->setBackgroundRole(QPalette::Base);
  composition_->setForegroundRole(QPalette::Text);
  composition_->setAttribute(Qt::WA_TransparentForMouseEvents);
  composition_->hide();
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) releaseInput();
  });
}

// Held input is released by the surface that owns the view, while `send` still leads somewhere.
MacRemoteInputView::~MacRemoteInputView() = default;

void MacRemoteInputView::setInputEnabled(bool enabled) {
  if (inputEnabled_ && !enabled) releaseInput();
  inputEnabled_ = enabled;
  updateInputMethod();
}

void MacRemoteInputView::setTextCommitSupported(bool supported) {
  textCommitSupported_ = supported;
  updateInputMethod();
}

void MacRemoteInputView::setCommandAsControl(bool commandAsControl) {
  if (commandAsControl == commandAsControl_) return;
  releaseInput();
  commandAsControl_ = commandAsControl;
}

// Only a view that may send composed text asks for an input method; otherwise every key goes
// out as a key.
void MacRemoteInputView::updateInputMethod() {
  const bool wanted = inputEnabled_ && textCommitSupported_;
  if (testAttribute(Qt::WA_InputMethodEnabled) == wanted) return;
  setAttribute(Qt::WA_InputMethodEnabled, wanted);
  if (hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImEnabled);
}

bool MacRemoteInputView::acts() const {
  return inputEnabled_ && isActiveWindow() && hasFocus();
}

std::optional<ViewerInputState::Pixel> MacRemoteInputView::capturePoint(QPointF position) const {
  auto geometry = ViewerInputGeometry::make({double(width()), double(height())},
                                            {videoSize_.width(), videoSize_.height()},
                                            {captureSize_.width(), captureSize_.height()}, screenMode_);
  if (!geometry) return std::nullopt;
  auto pixel = geometry->capturePoint({position.x(), position.y()});
  if (!pixel) return std::nullopt;
  return ViewerInputState::Pixel{pixel->x, pixel->y};
}

void MacRemoteInputView::deliver(const ViewerInputState::Result& result) {
  if (!result) {
    releaseInput();
    return;
  }
  if (!result->empty() && send_) send_(*result);
}

void MacRemoteInputView::releaseInput() {
  auto events = input_.releaseAll();
  if (!events.empty() && send_) send_(std::move(events));
  wheel_.clear();
  sides_.clear();
  const bool composing = !marked_.isEmpty();
  setComposition(QString());
  if (composing && hasFocus()) {
    // Some input methods answer a reset by committing the composition: that text is dropped.
    discarding_ = true;
    QGuiApplication::inputMethod()->reset();
    discarding_ = false;
  }
}

bool MacRemoteInputView::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      // Tab and Backtab would move the focus; they belong to the remote side.
      keyPressEvent(static_cast<QKeyEvent*>(event));
      return true;
    case QEvent::ShortcutOverride:
      // The window's shortcuts do not take keys meant for the remote side.
      if (acts()) {
        event->accept();
        return true;
      }
      break;
    case QEvent::ParentAboutToChange:
      releaseInput();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void MacRemoteInputView::mousePressEvent(QMouseEvent* event) {
  auto number = buttonNumber(event->button());
  if (!number) return;
  // A click focuses the remote screen even while input is off.
  setFocus(Qt::MouseFocusReason);
  if (!acts()) return;
  deliver(input_.button(*number, true, capturePoint(event->position())));
}

void MacRemoteInputView::mouseReleaseEvent(QMouseEvent* event) {
  auto number = buttonNumber(event->button());
  if (!number || !acts()) return;
  // Released outside the picture: at the last point inside it.
  deliver(input_.button(*number, false, capturePoint(event->position())));
}

void MacRemoteInputView::mouseMoveEvent(QMouseEvent* event) {
  if (!acts()) return;
  if (auto point = capturePoint(event->position())) deliver(input_.move(*point));
}

void MacRemoteInputView::wheelEvent(QWheelEvent* event) {
  if (!acts()) return;
  auto point = capturePoint(event->position());
  if (!point) return;
  // Touchpads report pixels, wheels notches of 120 eighths of a degree.
  const bool precise = !event->pixelDelta().isNull();
  const double x = precise ? event->pixelDelta().x() : event->angleDelta().x() / 120.0;
  const double y = precise ? event->pixelDelta().y() : event->angleDelta().y() / 120.0;
  auto step = wheel_.add(x, y, precise);
  if (!step || !inputEnabled_) return;
  auto moved = input_.move(*point);
  if (!moved) {
    releaseInput();
    return;
  }
  moved->push_back(ViewerInputEvent::wheel(step->x, step->y));
  deliver(moved);
}

void MacRemoteInputView::synchronizeModifiers(const QKeyEvent& event, std::optional<std::uint16_t> eventKey) {
  const auto qt = event.modifiers();
  const ViewerModifierSides::Flags flags{qt.testFlag(Qt::ControlModifier), qt.testFlag(Qt::ShiftModifier),
                                         qt.testFlag(Qt::AltModifier), qt.testFlag(Qt::MetaModifier)};
  const bool capsLock = (event.nativeModifiers() & capsLockState) != 0;
  deliver(input_.synchronizeModifiers(sides_.held(flags, eventKey, commandAsControl_), capsLock));
}

void MacRemoteInputView::keyPressEvent(QKeyEvent* event) {
  if (!acts()) return;
  const auto hid = usage(*event);
  if (hid && ViewerInputState::isModifier(*hid)) sides_.key(*hid, true);
  synchronizeModifiers(*event, hid);
  if (!marked_.isEmpty()) return;  // the input method owns the keys while it composes
  if (!hid) {
    // A spare key code a typing tool borrowed: its text is all the host can be given.
    if (ViewerInputState::commitsUnplacedKey(event->text().toStdString(), input_.modifiers(), textCommitSupported_))
      commit(event->text());
    return;
  }
  // Caps Lock travels as the state bit of later keys, not as a key of its own.
  if (ViewerInputState::isModifier(*hid) || *hid == kCapsLockUsage) return;
  if (!ViewerInputState::usesCommittedText(*hid, input_.modifiers(), textCommitSupported_)) {
    deliver(input_.key(*hid, true, event->isAutoRepeat()));
    return;
  }
  commit(event->text());
}

void MacRemoteInputView::keyReleaseEvent(QKeyEvent* event) {
  // X11 repeats a held key as release and press pairs; the key stays down remotely.
  if (!acts() || event->isAutoRepeat()) return;
  const auto hid = usage(*event);
  if (hid && ViewerInputState::isModifier(*hid)) sides_.key(*hid, false);
  synchronizeModifiers(*event, hid);
  if (!hid || ViewerInputState::isModifier(*hid) || !inputEnabled_) return;
  // A key that went out as text was never held: its release sends nothing.
  deliver(input_.key(*hid, false, false));
}

void MacRemoteInputView::commit(const QString& text) {
  if (!acts() || !textCommitSupported_) return;
  setComposition(QString());
  if (text.isEmpty() || !inputEnabled_) return;
  deliver(ViewerInputState::text(text.toStdString()));
}

void MacRemoteInputView::inputMethodEvent(QInputMethodEvent* event) {
  event->accept();
  if (discarding_) return;
  if (!event->commitString().isEmpty()) commit(event->commitString());
  setComposition(event->preeditString());
}

void MacRemoteInputView::setComposition(const QString& text) {
  marked_ = text;
  composition_->setText(text);
  composition_->adjustSize();
  composition_->move(compositionInset, compositionInset);
  composition_->setVisible(!text.isEmpty());
}

QVariant MacRemoteInputView::inputMethodQuery(Qt::InputMethodQuery query) const {
  switch (query) {
    case Qt::ImEnabled:
      return inputEnabled_ && textCommitSupported_;
    case Qt::ImCursorRectangle:
      // The candidate window opens near the top-left corner of the remote screen.
      return QRect(compositionInset, compositionInset, 8, 24);
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
      return 0;
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
      return QString();
    default:
      return QWidget::inputMethodQuery(query);
  }
}

void MacRemoteInputView::focusOutEvent(QFocusEvent* event) {
  releaseInput();
  QWidget::focusOutEvent(event);
}

void MacRemoteInputView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) releaseInput();
  QWidget::changeEvent(event);
}

}  // namespace velmora
