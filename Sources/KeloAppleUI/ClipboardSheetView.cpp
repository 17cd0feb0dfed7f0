/*
 * Builds the clipboard sheet as one scrolling column: two buttons for text and images, a status
 * line, the embedded file panel and a close button. A click only calls the session's clipboard
 * model; the handlers change no widget themselves. The model answers with its changed signal, and
 * refresh then copies the model's state into the button titles, enabled flags and message. The
 * session model is held through a QPointer, so every later use checks that it still exists.
 */
#include "KeloAppleUI/ClipboardSheetView.hpp"

#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/FormButtons.hpp"
#include "KeloAppleUI/FileClipboardView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

namespace {

QString rgb(const QColor& c) { return c.name(QColor::HexRgb); }

// The stock controls in the session's dark look.
QString sheetStyle() {
  // The nine colours fill %1 to %9 by position, so inserting one in the middle shifts the meaning
  // of all later markers. A marker may serve several rules: %6, the muted colour, is the focus
  // border, the disabled text and the scroll handle.
  return QStringLiteral(
             "QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px; padding: 5px 14px; }"
             "QPushButton:hover { background: %4; }"
             "QPushButton:pressed { background: %5; }"
             "QPushButton:focus { border-color: %6; }"
             "QPushButton:disabled { color: %6; background: %7; border-color: %8; }"
             "#clipboard-sheet-scroll, #qt_scrollarea_viewport, #clipboard-sheet-content "
             "{ background: transparent; border: none; }"
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
             "QScrollBar::handle:vertical { background: %6; border-radius: 3px; min-height: 32px; }"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"
             "QProgressBar { background: %5; border: none; border-radius: 3px; }"
             "QProgressBar::chunk { background: %9; border-radius: 3px; }")
      .arg(rgb(Win::ink), rgb(Win::surfaceAlt), rgb(Win::border), rgb(Win::fieldTop), rgb(Win::track),
           rgb(Win::muted), rgb(Win::surface), rgb(Win::divider), rgb(Win::blue));
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
  auto* b = formButton(title, name, parent);
  b->setFont(Win::font(WinText::body));
  return b;
}

}  // namespace

ClipboardSheetView::ClipboardSheetView(ViewerSessionModel& model, QWidget* parent)
    : QDialog(parent), model_(&model) {
  setObjectName(QStringLiteral("clipboard-sheet"));
  setWindowTitle(QStringLiteral("클립보드"));
  setWindowModality(Qt::WindowModal);
  setPalette(Win::darkPalette());
  setAutoFillBackground(true);
  // Starts from the dark palette set just above and replaces only the window colour, so the other
  // roles keep their dark values.
  QPalette sheet = palette();
  sheet.setColor(QPalette::Window, Win::surface);
  setPalette(sheet);
  setStyleSheet(sheetStyle());
  // The ideal height, where the screen has room for it; the column scrolls within whatever it gets.
  const QScreen* screen = parent && parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
  // 80 pixels of the available height are left free, and the result never drops below 200. With
  // 720 available, room is 640 and the sheet opens 640 high; with 1000 it stays at 650; with 250,
  // room is 170 and the height becomes 200. Without a screen the ideal height is used.
  const int room = screen ? screen->availableGeometry().height() - 80 : kIdealHeight;
  resize(kWidth, std::max(200, std::min(kIdealHeight, room)));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("clipboard-sheet-scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The content follows the viewport's width, so the captions wrap to it; with the horizontal bar
  // switched off, a wider column would be cut off.
  scroll->setWidgetResizable(true);
  outer->addWidget(scroll);

  // Created without a parent: the scroll area takes ownership in setWidget below, once the column
  // is filled.
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("clipboard-sheet-content"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(18);
  auto caption = [content](const QString& text) {
    return WinText::label(text, WinText::caption, QFont::Normal, Win::ink, true, content);
  };

  column->addWidget(WinText::label(QStringLiteral("클립보드 · 텍스트/이미지"), WinText::headline, QFont::DemiBold,
                                   Win::ink, false, content));
  column->addWidget(caption(QStringLiteral("버튼을 누를 때만 이 기기의 클립보드를 읽거나 바꿉니다. 자동 동기화하지 않습니다.")));
  column->addWidget(caption(QStringLiteral("PNG는 그대로 보내고 TIFF 이미지는 표준 PNG로 변환합니다. 여러 항목·여러 페이지·파일은 "
                                           "자동 변환하지 않습니다.")));
  // The title is left empty because refresh picks it from the state, and the constructor ends with
  // a refresh.
  send_ = button({}, "clipboard-send", content);
  connect(send_, &QPushButton::clicked, this, [this] {
    if (model_) model_->clipboard().send();
  });
  column->addWidget(send_, 0, Qt::AlignLeft);
  apply_ = button(QStringLiteral("받은 클립보드를 이 기기에 적용"), "clipboard-apply", content);
  connect(apply_, &QPushButton::clicked, this, [this] {
    if (model_) model_->clipboard().applyReceived();
  });
  column->addWidget(apply_, 0, Qt::AlignLeft);
  message_ = WinText::label({}, WinText::callout, QFont::Normal, Win::ink, true, content);
  message_->setObjectName(QStringLiteral("clipboard-message"));
  column->addWidget(message_);

  auto* divider = new QFrame(content);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("QFrame { background: %1; border: none; }").arg(Win::border.name()));
  column->addWidget(divider);

  files_ = new FileClipboardView(model.fileClipboard(), content);
  column->addWidget(files_);
  auto* closeButton = button(QStringLiteral("닫기"), "clipboard-sheet-close", content);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
  column->addWidget(closeButton, 0, Qt::AlignLeft);
  column->addStretch();
  scroll->setWidget(content);
  // Never narrower than its widest button, which does not wrap: the column only scrolls down.
  constexpr int kScrollBar = 10;
  // The hint already includes the column's margins, and 10 pixels are added for the vertical bar.
  // A hint of 400 gives a minimum of 410; a hint of 250 gives 260, so kMinimumWidth, 320, wins.
  setMinimumWidth(std::max(kMinimumWidth, content->minimumSizeHint().width() + kScrollBar));

  // Connected and refreshed last, since refresh writes to send_, apply_ and message_, which must
  // exist by then.
  connect(&model.clipboard(), &ViewerClipboardModel::changed, this, &ClipboardSheetView::refresh);
  refresh();
}

// Escape does not close it: only "닫기" does.
void ClipboardSheetView::keyPressEvent(QKeyEvent* event) {
  // Accepting the event here keeps it from QDialog, whose own handler would reject the dialog on
  // Escape.
  if (event->key() == Qt::Key_Escape) return event->accept();
  QDialog::keyPressEvent(event);
}

// Runs once from the constructor and then on each change of the clipboard model. The title follows
// readPending while the enabled flags come from canSend and canApply, so the state alone decides
// when a button can be pressed.
void ClipboardSheetView::refresh() {
  if (!model_) return;
  const auto& state = model_->clipboard().state();
  send_->setText(state.readPending ? QStringLiteral("클립보드 확인 중…") : QStringLiteral("이 기기 클립보드 보내기"));
  send_->setEnabled(state.canSend());
  apply_->setEnabled(state.canApply());
  if (message_->text() != state.message) message_->setText(state.message);
}

}  // namespace velmora
