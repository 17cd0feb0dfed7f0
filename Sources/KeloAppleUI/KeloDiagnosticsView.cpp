/*
 * Shows the tail of a diagnostics model's log and saves a snapshot of it on request. The model's
 * change signal refills the text box; a press of the button prepares a document, asks for a path,
 * saves and reports the outcome below. The model is held through a QPointer, so neither a refill
 * nor an export starts once it is destroyed. The chooser and the clock are replaceable functions,
 * so an export can run without the dialog or the real time.
 */
#include "KeloAppleUI/KeloDiagnosticsView.hpp"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include "KeloAppleModels/ControlDiagnosticsModel.hpp"
#include "KeloAppleUI/FileFinalizationNotice.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(Win::font(11));
  label->setWordWrap(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, Win::muted);
  label->setPalette(palette);
  return label;
}

}  // namespace

KeloDiagnosticsView::KeloDiagnosticsView(ControlDiagnosticsModel& diagnostics, FileFinalizationHistory* finalizations,
                                         QWidget* parent)
    : QWidget(parent), diagnostics_(&diagnostics), choose_(KeloDiagnosticsExport::chooseLocation),
      clock_([] { return std::chrono::system_clock::now(); }) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (finalizations) layout->addWidget(new FileFinalizationNotice(*finalizations, this));

  lines_ = new QPlainTextEdit(this);
  lines_->setReadOnly(true);
  lines_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  lines_->setFixedHeight(180);
  lines_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  lines_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lines_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // The horizontal bar is off, so a long unbroken token has to wrap anywhere or its end would be
  // out of reach.
  lines_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  lines_->document()->setDocumentMargin(8);
  lines_->setPalette(Win::darkPalette());
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(11);
  lines_->setFont(mono);
  layout->addWidget(lines_);

  button_ = new WinButton(false, this);
  button_->setObjectName(QStringLiteral("diagnostics-export"));
  button_->setText(QStringLiteral("진단 정보 저장…"));
  button_->setFixedSize(button_->sizeHint());
  connect(button_, &QAbstractButton::clicked, this, &KeloDiagnosticsView::exportDiagnostics);
  layout->addWidget(button_);

  layout->addWidget(caption(QStringLiteral("현재 상태·접속번호·세션번호·프레임 수와 최근 진단 기록만 저장합니다. "
                                           "비밀번호·인증 키·클립보드·파일명·입력 내용·화면 이미지는 포함하지 않습니다. "
                                           "저장 파일에는 장치 식별 번호가 포함됩니다."),
                            this));
  result_ = caption(QString(), this);
  result_->setObjectName(QStringLiteral("diagnostics-export-result"));
  result_->setAccessibleName(QStringLiteral("diagnostics-export-result"));
  result_->setVisible(false);
  layout->addWidget(result_);

  connect(&diagnostics, &ControlDiagnosticsModel::changed, this, &KeloDiagnosticsView::showLines);
  // Lines already in the model raise no signal here, so the first fill is made directly.
  showLines();
}

QString KeloDiagnosticsView::linesText() const { return lines_->toPlainText(); }

void KeloDiagnosticsView::showLines() {
  if (!diagnostics_) return;
  const auto& all = diagnostics_->state().lines;
  if (all.isEmpty()) {
    lines_->setPlainText(QStringLiteral("아직 연결 기록이 없습니다."));
    return;
  }
  // Keeps the newest kShownLines entries: of 200 lines, mid(120) shows indexes 120 to 199; with 30
  // the start is clamped to 0. Replacing the text loses the scroll position, hence the jump to the
  // end.
  lines_->setPlainText(all.mid(std::max<qsizetype>(0, all.size() - kShownLines)).join(u'\n'));
  lines_->verticalScrollBar()->setValue(lines_->verticalScrollBar()->maximum());
}

void KeloDiagnosticsView::setMessage(const QString& text) {
  message_ = text;
  result_->setText(text);
  result_->setVisible(!text.isEmpty());
}

void KeloDiagnosticsView::exportDiagnostics() {
  // The disabled button doubles as the busy flag: while the dialog's event loop runs, a second
  // direct call must end here.
  if (!diagnostics_ || !button_->isEnabled()) return;
  // The snapshot is taken before the dialog opens, so lines that arrive while the user picks a
  // place are not in the file.
  auto document = KeloDiagnosticsExport::prepare(*diagnostics_, clock_());
  if (!document) {
    setMessage(document.error());
    return;
  }
  setMessage(QString());
  button_->setEnabled(false);
  // The dialog runs its own event loop: this view may be gone when it returns, the user's choice
  // is still saved.
  QPointer<KeloDiagnosticsView> self(this);
  const QString path = choose_(this, *document);
  const QString result =
      path.isEmpty() ? KeloDiagnosticsExport::cancelledText() : KeloDiagnosticsExport::save(*document, path);
  // Saving used only the local document and path; the lines below touch members, so a destroyed
  // view has to leave first.
  if (!self) return;
  button_->setEnabled(true);
  setMessage(result);
}

}  // namespace velmora
