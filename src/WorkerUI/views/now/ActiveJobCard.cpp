/*
 * Builds one card for a job in flight and keeps it current. The constructor lays out three rows
 * and then calls setJob to fill them: a header with the type symbol, the elided file name and the
 * elapsed time; a 0–100 progress bar; and a footer with the state text and a flat red Cancel
 * button. setJob copies the snapshot and redraws every field from it, so the owner can reuse one
 * card across updates of the same job. The elapsed time is worked out from the stored start time
 * against the current UTC clock. setJob refreshes it, and so does a one-second timer that runs
 * only between showEvent and hideEvent.
 */
#include "views/now/ActiveJobCard.h"

#include "common/ElidedLabel.h"
#include "common/Fonts.h"
#include "common/Symbols.h"
#include "common/ToneColors.h"
#include "now/NowTabViewModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

ActiveJobCard::ActiveJobCard(const ActiveJob& job, std::function<void()> onCancel, QWidget* parent)
    : QFrame(parent)
    , m_symbol(new QLabel(this))
    , m_fileName(new ElidedLabel(this))
    , m_elapsed(new QLabel(this))
    , m_progress(new QProgressBar(this))
    , m_state(new QLabel(this))
    , m_cancel(new QPushButton(QStringLiteral("Cancel"), this))
    , m_tick(new QTimer(this)) {
    setObjectName(QStringLiteral("now.jobCard"));
    setAttribute(Qt::WA_StyledBackground);
    // The dot in the object name is escaped in the selector, where a bare '.' would read as a
    // class selector. The rule therefore reaches this frame alone, not the labels inside it.
    setStyleSheet(QStringLiteral("#now\\.jobCard { background: palette(alternate-base);"
                                 " border-radius: 10px; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    layout->setContentsMargins(12, 12, 12, 12);

    auto* header = new QHBoxLayout();
    m_symbol->setObjectName(QStringLiteral("now.jobCard.symbol"));
    header->addWidget(m_symbol);
    m_fileName->setObjectName(QStringLiteral("now.jobCard.fileName"));
    m_fileName->setFont(Fonts::headline());
    // Stretch factor 1 hands all spare width to the file name, so a long name is elided while the
    // symbol and the elapsed time keep their natural size.
    header->addWidget(m_fileName, 1);
    m_elapsed->setObjectName(QStringLiteral("now.jobCard.elapsed"));
    m_elapsed->setFont(Fonts::caption());
    header->addWidget(m_elapsed);
    layout->addLayout(header);

    m_progress->setObjectName(QStringLiteral("now.jobCard.progress"));
    // The 0–100 range matches the clamp in setJob; the bar shows no text, and screen readers get
    // the accessible name and description instead.
    m_progress->setRange(0, 100);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleDescription(QStringLiteral("Percent of the job done"));
    layout->addWidget(m_progress);

    auto* footer = new QHBoxLayout();
    m_state->setObjectName(QStringLiteral("now.jobCard.state"));
    m_state->setFont(Fonts::caption());
    footer->addWidget(m_state);
    footer->addStretch(1);
    m_cancel->setObjectName(QStringLiteral("now.jobCard.cancel"));
    m_cancel->setFlat(true);
    m_cancel->setFont(Fonts::caption());
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_cancel->setAccessibleDescription(
        QStringLiteral("Stops the job here and fails the job on the server, after asking"));
    footer->addWidget(m_cancel);
    layout->addLayout(footer);

    // The colours are read from the palette once, here; a later palette change does not restyle
    // these three controls.
    const QString secondary = toneColor(Tone::secondary, palette()).name();
    m_elapsed->setStyleSheet(QStringLiteral("color: %1;").arg(secondary));
    m_state->setStyleSheet(QStringLiteral("color: %1;").arg(secondary));
    m_cancel->setStyleSheet(
        QStringLiteral("color: %1; border: none;").arg(toneColor(Tone::red, palette()).name()));
    // The callback is moved into the lambda, so the card owns it. It gets no arguments, so the
    // caller must bind the job's identity into it.
    connect(m_cancel, &QPushButton::clicked, this,
            [onCancel = std::move(onCancel)] { onCancel(); });

    m_tick->setInterval(1000);
    connect(m_tick, &QTimer::timeout, this, &ActiveJobCard::showElapsed);

    setJob(job);
}

void ActiveJobCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Refreshed at once, so a card coming back on screen does not show a stale time until the
    // first tick a second later.
    showElapsed();
    m_tick->start();
}

void ActiveJobCard::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    m_tick->stop();
}

void ActiveJobCard::showElapsed() {
    m_elapsed->setText(
        NowTabViewModel::elapsedText(m_job.startedAt, QDateTime::currentDateTimeUtc()));
}

void ActiveJobCard::setJob(const ActiveJob& job) {
    m_job = job;
    setProperty("jobID", job.id);
    m_symbol->setPixmap(
        Symbols::icon(NowTabViewModel::jobTypeSymbol(job.jobType)).pixmap(QSize(18, 18)));
    m_fileName->setFullText(job.fileName);
    // Recomputed here too, because the new snapshot may carry a different startedAt.
    showElapsed();
    // Out-of-range reports are pinned to the bar's range: -5 shows as 0 and 130 as 100.
    m_progress->setValue(std::clamp(job.percent, 0, 100));
    // Several cards are on screen: each control says which job it is about.
    m_progress->setAccessibleName(QStringLiteral("Progress of ") + job.fileName);
    m_cancel->setAccessibleName(QStringLiteral("Cancel ") + job.fileName);
    m_state->setText(NowTabViewModel::stateText(job.state));
}
