/*
 * Builds the Now tab and keeps it in step with the view model. The constructor lays out the status
 * pill, the main, Disconnect and two drain buttons, and a stacked area that shows either an empty
 * state or a scrolling column of job cards. It then connects statusChanged to showStatus and
 * activeJobsChanged to showJobs, and calls both once. showStatus repaints the pill and the button
 * texts; showJobs reconciles the card map with the model's job list by id. Both end in
 * showDrainButtons. Disconnect and a card's Cancel ask through window-modal message boxes held in
 * guarded pointers, one of each at a time, and only the destructive button reaches the model.
 */
#include "views/now/NowTabView.h"

#include "common/FocusRing.h"
#include "common/Fonts.h"
#include "common/Symbols.h"
#include "common/ToneColors.h"
#include "now/NowTabViewModel.h"
#include "views/now/ActiveJobCard.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// A 20×20 pixmap at device pixel ratio 2.0 is 10×10 logical pixels, the fixed size of the pill's
// dot label, so the circle drawn on the logical 10×10 rect stays sharp on high-density screens.
QPixmap dot(const QColor& color) {
    QPixmap pixmap(20, 20);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 10, 10));
    return pixmap;
}

} // namespace

NowTabView::NowTabView(NowTabViewModel& viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_pill(new QWidget(this))
    , m_pillDot(new QLabel(m_pill))
    , m_pillText(new QLabel(m_pill))
    , m_mainButton(new QPushButton(this))
    , m_disconnect(new QPushButton(QStringLiteral("Disconnect"), this))
    , m_finishThenPause(new QPushButton(QStringLiteral("Finish Jobs, Then Pause"), this))
    , m_quitWhenFinished(new QPushButton(QStringLiteral("Quit When Jobs Finish"), this))
    , m_content(new QStackedWidget(this))
    , m_emptyDescription(new QLabel(this))
    , m_cardsHost(new QWidget())
    , m_cardsLayout(new QVBoxLayout(m_cardsHost)) {
    setObjectName(QStringLiteral("now.tab"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    // The pill: a dot and the status line on a tinted capsule.
    m_pill->setObjectName(QStringLiteral("now.pill"));
    // Lets the plain QWidget paint the tinted capsule that showStatus sets through its style
    // sheet.
    m_pill->setAttribute(Qt::WA_StyledBackground);
    auto* pillLayout = new QHBoxLayout(m_pill);
    pillLayout->setSpacing(10);
    pillLayout->setContentsMargins(14, 8, 14, 8);
    m_pillDot->setFixedSize(10, 10);
    pillLayout->addWidget(m_pillDot);
    m_pillText->setObjectName(QStringLiteral("now.statusPill"));
    m_pillText->setFont(Fonts::title3Semibold());
    // The pill's text comes from the model and is always shown literally, never parsed as rich
    // text.
    m_pillText->setTextFormat(Qt::PlainText);
    pillLayout->addWidget(m_pillText);
    // Left alignment keeps the pill at its content width instead of stretching it across the tab.
    layout->addWidget(m_pill, 0, Qt::AlignLeft);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(12);
    m_mainButton->setObjectName(QStringLiteral("now.startPauseButton"));
    m_mainButton->setMinimumWidth(90);
    controls->addWidget(m_mainButton);
    m_disconnect->setObjectName(QStringLiteral("now.disconnectButton"));
    m_disconnect->setFlat(true);
    m_disconnect->setStyleSheet(
        QStringLiteral("color: %1;").arg(toneColor(Tone::red, palette()).name()));
    controls->addWidget(m_disconnect);
    controls->addStretch(1);
    // Ways to stop without failing anything, while there is something to finish.
    m_finishThenPause->setObjectName(QStringLiteral("now.finishThenPauseButton"));
    controls->addWidget(m_finishThenPause);
    m_quitWhenFinished->setObjectName(QStringLiteral("now.quitWhenFinishedButton"));
    controls->addWidget(m_quitWhenFinished);
    layout->addLayout(controls);

    // Empty state, or the cards in a scroll view.
    auto* empty = new QWidget();
    empty->setObjectName(QStringLiteral("now.emptyState"));
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch(1);
    auto* emptyIcon = new QLabel();
    emptyIcon->setPixmap(Symbols::icon(QStringLiteral("tray")).pixmap(QSize(40, 40)));
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyIcon);
    auto* emptyTitle = new QLabel(QStringLiteral("No active jobs"));
    emptyTitle->setFont(Fonts::title3Semibold());
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyTitle);
    m_emptyDescription->setObjectName(QStringLiteral("now.emptyState.description"));
    m_emptyDescription->setAlignment(Qt::AlignCenter);
    m_emptyDescription->setStyleSheet(
        QStringLiteral("color: %1;").arg(toneColor(Tone::secondary, palette()).name()));
    emptyLayout->addWidget(m_emptyDescription);
    emptyLayout->addStretch(1);
    m_content->addWidget(empty);

    auto* scroll = new QScrollArea();
    scroll->setObjectName(QStringLiteral("now.jobs"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    FocusRing::install(scroll);
    // With the bar always present, the cards' width stays the same when the list grows past the
    // visible area.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_cardsLayout->setSpacing(12);
    m_cardsLayout->setContentsMargins(0, 4, 0, 4);
    // The stretch goes in before any card, and showJobs inserts cards at indices ahead of it, so
    // the stretch stays last and the cards pack to the top.
    m_cardsLayout->addStretch(1);
    scroll->setWidget(m_cardsHost);
    m_content->addWidget(scroll);
    layout->addWidget(m_content, 1);

    connect(m_mainButton, &QPushButton::clicked, &m_viewModel, &NowTabViewModel::pressMainButton);
    // Its own shortcut object: a button's text change resets the button's shortcut.
    auto* returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(returnKey, &QShortcut::activated, this, &NowTabView::pressFocusedButton);
    connect(m_disconnect, &QPushButton::clicked, this, &NowTabView::askBeforeDisconnecting);
    connect(m_finishThenPause, &QPushButton::clicked, &m_viewModel,
            &NowTabViewModel::finishJobsThenPause);
    connect(m_quitWhenFinished, &QPushButton::clicked, &m_viewModel,
            &NowTabViewModel::quitWhenJobsFinish);
    connect(&m_viewModel, &NowTabViewModel::statusChanged, this, &NowTabView::showStatus);
    connect(&m_viewModel, &NowTabViewModel::activeJobsChanged, this, &NowTabView::showJobs);
    showStatus();
    showJobs();
}

void NowTabView::showStatus() {
    const QColor color = toneColor(m_viewModel.pillTone(), palette());
    m_pillDot->setPixmap(dot(color));
    m_pillText->setText(m_viewModel.pillText());
    // Alpha 31 out of 255 gives a faint tint of the tone colour behind the text; a tone of (200,
    // 154, 0) yields rgba(200, 154, 0, 31).
    m_pill->setStyleSheet(QStringLiteral("#now\\.pill { background: rgba(%1, %2, %3, 31);"
                                         " border-radius: 16px; }")
                              .arg(color.red())
                              .arg(color.green())
                              .arg(color.blue()));
    m_mainButton->setText(m_viewModel.mainButtonTitle());
    m_disconnect->setVisible(m_viewModel.showsDisconnect());
    m_emptyDescription->setText(m_viewModel.emptyStateDescription());
    // Whether the drain buttons show depends on the status as well as on the jobs, so both update
    // paths end here.
    showDrainButtons();
}

void NowTabView::showDrainButtons() {
    // The focused button is noted before any visibility changes, because hiding it moves the focus
    // elsewhere.
    QPushButton* focused = m_finishThenPause->hasFocus()    ? m_finishThenPause
                           : m_quitWhenFinished->hasFocus() ? m_quitWhenFinished
                                                            : nullptr;
    // Finish-then-pause disappears once any drain is under way. Quit-when-finished stays during a
    // pause drain and hides only when a quit drain is already queued. With drain thenPause, only
    // the quit button can still show, if the model offers it.
    const bool draining = m_viewModel.drain() != NowTabViewModel::Drain::none;
    m_finishThenPause->setVisible(m_viewModel.offersDrain() && !draining);
    m_quitWhenFinished->setVisible(m_viewModel.offersQuitWhenJobsFinish() &&
                                   m_viewModel.drain() != NowTabViewModel::Drain::thenQuit);
    // Qt hands a hidden button's focus to the next one, "Quit When Jobs Finish":
    // a second Space would quit. The content below acts on nothing.
    if (focused != nullptr && focused->isHidden()) {
        m_content->currentWidget()->setFocus(Qt::OtherFocusReason);
    }
}

void NowTabView::pressFocusedButton() {
    // Only an enabled button inside this tab is pressed. If the focus is on a non-button, or in
    // another part of the window, Return falls back to the main button.
    auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (focused != nullptr && isAncestorOf(focused) && focused->isEnabled()) {
        focused->click();
        return;
    }
    m_mainButton->click();
}

void NowTabView::askBeforeDisconnecting() {
    const QString question = m_viewModel.disconnectQuestion();
    // An empty question means nothing needs confirming, so the engine is disconnected at once and
    // no box is built.
    if (question.isEmpty()) {
        m_viewModel.disconnectEngine();
        return;
    }
    // A second press raises the box already open instead of stacking another. The QPointer clears
    // once the box is deleted on close, so a later press builds a fresh one.
    if (m_disconnectAlert) {
        m_disconnectAlert->raise();
        return;
    }
    // Window-modal and asynchronous: the engine keeps running while it is asked.
    auto* alert = new QMessageBox(this);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setObjectName(QStringLiteral("now.disconnectAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QStringLiteral("Kestrel Worker"));
    alert->setText(question);
    alert->setInformativeText(QStringLiteral(
        "Running jobs are stopped and reported to the server as failed. To let them finish, "
        "use Finish Jobs, Then Pause."));
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
    cancel->setObjectName(QStringLiteral("now.disconnectAlert.cancel"));
    QPushButton* disconnect =
        alert->addButton(QStringLiteral("Disconnect"), QMessageBox::ActionRole);
    disconnect->setObjectName(QStringLiteral("now.disconnectAlert.disconnect"));
    // Cancel is both the default and the escape button, so neither Return nor Escape can
    // disconnect by accident.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    // Any button other than Disconnect, including closing the box, does nothing.
    connect(alert, &QMessageBox::buttonClicked, this, [this, disconnect](QAbstractButton* button) {
        if (button == disconnect) {
            m_viewModel.disconnectEngine();
        }
    });
    m_disconnectAlert = alert;
    alert->open();
}

void NowTabView::askBeforeCancelling(const QString& jobID) {
    if (m_cancelAlert) {
        m_cancelAlert->raise();
        return;
    }
    const ActiveJobCard* card = m_cards.value(jobID);
    if (card == nullptr) {
        return; // finished since
    }
    // Cancelling fails the job on the server: asked as Disconnect asks.
    auto* alert = new QMessageBox(this);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setObjectName(QStringLiteral("now.cancelAlert"));
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QStringLiteral("Kestrel Worker"));
    // The file name is read from the card's latest snapshot, once; the question is not updated
    // while the box is open.
    alert->setText(
        QStringLiteral("Cancel and fail the job for \u201c%1\u201d?").arg(card->job().fileName));
    alert->setInformativeText(
        QStringLiteral("The job is stopped and reported to the server as failed."));
    QPushButton* keep = alert->addButton(QStringLiteral("Keep Running"), QMessageBox::ActionRole);
    keep->setObjectName(QStringLiteral("now.cancelAlert.keep"));
    QPushButton* cancelJob =
        alert->addButton(QStringLiteral("Cancel Job"), QMessageBox::ActionRole);
    cancelJob->setObjectName(QStringLiteral("now.cancelAlert.cancelJob"));
    // Keep Running takes Return and Escape, so only an explicit click on Cancel Job fails the job.
    alert->setDefaultButton(keep);
    alert->setEscapeButton(keep);
    connect(alert, &QMessageBox::buttonClicked, this,
            [this, cancelJob, jobID](QAbstractButton* button) {
                if (button == cancelJob) {
                    m_viewModel.cancelJob(jobID);
                }
            });
    m_cancelAlert = alert;
    alert->open();
}

void NowTabView::showJobs() {
    const QList<ActiveJob>& jobs = m_viewModel.activeJobs();
    // Each listed job takes its card out of m_cards, so after the loop m_cards holds only cards
    // whose jobs have left the list.
    QHash<QString, ActiveJobCard*> kept;
    for (int index = 0; index < jobs.size(); ++index) {
        const ActiveJob& job = jobs[index];
        ActiveJobCard* card = m_cards.take(job.id);
        if (card == nullptr) {
            const QString id = job.id;
            // The cancel callback holds the id, so the card itself never decides anything; the tab
            // asks first.
            card = new ActiveJobCard(
                job, [this, id] { askBeforeCancelling(id); }, m_cardsHost);
        } else {
            card->setJob(job);
        }
        // Keep the engine's order; the stretch stays last.
        m_cardsLayout->removeWidget(card);
        m_cardsLayout->insertWidget(index, card);
        kept.insert(job.id, card);
    }
    for (ActiveJobCard* gone : std::as_const(m_cards)) {
        m_cardsLayout->removeWidget(gone);
        // Hidden at once, because deleteLater removes the card only once control returns to the
        // event loop.
        gone->hide();
        gone->deleteLater();
    }
    m_cards = kept;
    // 0 is the empty state and 1 the card list, matching the order the constructor added them.
    m_content->setCurrentIndex(jobs.isEmpty() ? 0 : 1);
    showDrainButtons();
}
