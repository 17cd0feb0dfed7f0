/*
 * Checks X11 permissions away from the main thread and turns each answer into guidance for the
 * user. Both public triggers lead to start(), which numbers the check, runs it on the model's
 * queue and posts the answer back, where it replaces status and message. The screen and input
 * models differ in the check and the texts they hand to this shared base.
 */
#include "KeloAppleModels/MacPermissionModels.hpp"

#include <QPointer>

#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

namespace {

// These endings follow sentences that already close with a blank, so they begin without one.
const QString kLogInToX11 = QStringLiteral("로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요.");
const QString kRunInX11 = QStringLiteral("이 컴퓨터에 로그인한 사용자의 X11 세션에서 앱을 실행하세요.");

}  // namespace

// message_ reads the member texts_, because the parameter has been moved from by then; this needs
// texts_ declared before message_.
MacPermissionModel::MacPermissionModel(Check check, Texts texts, QObject* parent)
    : QObject(parent),
      check_(std::move(check)),
      texts_(std::move(texts)),
      queue_(std::make_unique<DispatchQueue>("ai.zentiq.velmora.permission-probe")),
      message_(texts_.unchecked) {}

// Defined here because the header only forward-declares DispatchQueue, and destroying the
// unique_ptr needs the complete type.
MacPermissionModel::~MacPermissionModel() = default;

void MacPermissionModel::refresh() { start(false); }

void MacPermissionModel::requestFromUser() { start(true); }

void MacPermissionModel::start(bool requested) {
  // The newest number wins: if a refresh takes 1 and a request takes 2 before the first answer
  // lands, answer 1 finds request_ at 2 and is dropped.
  const std::uint64_t request = ++request_;
  QPointer<MacPermissionModel> self(this);
  // The check is captured by copy, so the queue's work reads no field of a model that may be gone
  // by then.
  queue_->async([self, request, requested, check = check_] {
    const X11PermissionStatus status = check();
    postToMain([self, request, requested, status] {
      if (!self || self->request_ != request) return;
      self->status_ = status;
      const Texts& t = self->texts_;
      switch (status) {
        case X11PermissionStatus::granted: self->message_ = t.granted; break;
        case X11PermissionStatus::notGranted: self->message_ = t.notGranted; break;
        case X11PermissionStatus::displayUnreachable: self->message_ = t.displayUnreachable; break;
        case X11PermissionStatus::waylandOnly: self->message_ = t.waylandOnly; break;
        case X11PermissionStatus::noDisplay: self->message_ = t.noDisplay; break;
      }
      // Each answer replaces the whole text, so the note appears at most once.
      if (requested && status != X11PermissionStatus::granted) self->message_ += t.requestNote;
      // Sent for each accepted answer, even an unchanged status, since the message can still gain
      // or lose the request note.
      emit self->changed();
    });
  });
}

// The default check captures the display target once, at construction. A later change of the
// environment does not reach it, which is why the request note asks for a restart after moving to
// another display.
MacScreenPermissionModel::MacScreenPermissionModel(Check check, QObject* parent)
    : MacPermissionModel(
          check ? std::move(check)
                : Check([target = X11DisplayTarget::fromEnvironment()] { return X11Permissions::screenCaptureStatus(target); }),
          {.unchecked = {},
           .granted = QStringLiteral("이 X 디스플레이의 화면을 읽을 수 있습니다."),
           .notGranted = QStringLiteral("이 X 디스플레이의 화면을 읽을 수 없습니다. ") + kRunInX11,
           .displayUnreachable = QStringLiteral("X 디스플레이에 연결할 수 없습니다. ") + kRunInX11,
           .waylandOnly = QStringLiteral("Wayland 세션에서는 화면을 보낼 수 없습니다. ") + kLogInToX11,
           .noDisplay = QStringLiteral("X 디스플레이가 없습니다(DISPLAY 미설정). 화면을 보내려면 X11 세션에서 앱을 실행하세요."),
           .requestNote = QStringLiteral(
               " 세션을 바꾼 뒤 ‘다시 확인’을 누르세요. 다른 디스플레이로 옮겼다면 앱을 다시 실행해야 합니다.")},
          parent) {}

MacScreenPermissionModel::State MacScreenPermissionModel::state() const {
  if (!checked()) return State::unchecked;
  // Each answer other than granted is folded into notGranted; title() tells a missing permission
  // from a session that cannot be captured.
  return granted() ? State::granted : State::notGranted;
}

QString MacScreenPermissionModel::title() const {
  if (!checked()) return QStringLiteral("화면 캡처 (X11) · 확인 전");
  // The dereference relies on the checked() test above.
  switch (*status()) {
    case X11PermissionStatus::granted: return QStringLiteral("화면 캡처 (X11) · 허용됨");
    case X11PermissionStatus::notGranted:
    case X11PermissionStatus::displayUnreachable: return QStringLiteral("화면 캡처 (X11) · 허용 필요");
    case X11PermissionStatus::waylandOnly:
    case X11PermissionStatus::noDisplay: break;
  }
  // Nothing to allow here: this session cannot be captured at all.
  return QStringLiteral("화면 캡처 (X11) · 사용할 수 없음");
}

// There is no title() here, so the unchecked and granted texts carry the heading themselves, where
// the screen model leaves its unchecked text empty.
MacInputPermissionModel::MacInputPermissionModel(Check check, QObject* parent)
    : MacPermissionModel(
          check ? std::move(check)
                : Check([target = X11DisplayTarget::fromEnvironment()] { return X11Permissions::accessibilityStatus(target); }),
          {.unchecked = QStringLiteral("입력 제어 (XTEST) · 확인 전"),
           .granted = QStringLiteral("입력 제어 (XTEST) · 허용됨"),
           .notGranted = QStringLiteral("키보드·마우스 수신에는 X 서버의 입력 주입 확장(XTEST)이 필요합니다. 이 디스플레이는 "
                                        "XTEST 없이 실행되었습니다. XTEST를 켠 X 서버에서 앱을 실행하세요."),
           .displayUnreachable = QStringLiteral("키보드·마우스 수신에는 X 디스플레이가 필요하지만 연결할 수 없습니다. ") + kRunInX11,
           .waylandOnly = QStringLiteral("Wayland 세션에서는 키보드·마우스를 받을 수 없습니다. ") + kLogInToX11,
           .noDisplay = QStringLiteral("X 디스플레이가 없어(DISPLAY 미설정) 키보드·마우스를 받을 수 없습니다. X11 세션에서 앱을 "
                                       "실행하세요."),
           .requestNote = QStringLiteral(" X 서버를 바꾼 뒤 ‘다시 확인’을 누르세요. 확인만으로 원격 입력이 시작되지는 않습니다.")},
          parent) {}

}  // namespace velmora
