/*
 * Builds the tray's popup panel: a status heading, the active jobs with their percentages, the
 * main pause button, Open Main Window, the two drain buttons and Quit, each wired to the Now view
 * model or to a callback it is given. showStatus() sets texts and button visibility on each status
 * change, and job-list changes pass through it too. Job rows are rebuilt only while the panel is
 * visible; otherwise they are marked stale and rebuilt when it next shows, or when the tray calls
 * rebuildIfStale() before placing it. While open the panel only grows.
 */
#include "views/menubar/MenuBarPopoverView.h"

#include "common/ElidedLabel.h"
#include "common/Fonts.h"
#include "common/ToneColors.h"
#include "common/WindowAccessibility.h"
#include "engine/EngineControlling.h"
#include "now/NowTabViewModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {

QFrame* divider() {
    auto* line = new QFrame();
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

MenuBarPopoverView::MenuBarPopoverView(NowTabViewModel& viewModel,
                                       std::function<void()> onOpenMainWindow,
                                       std::function<void()> onQuit, QWidget* parent)
    : QFrame(parent)
    , m_viewModel(viewModel)
    , m_status(new QLabel(this))
    , m_jobs(new QWidget(this))
    , m_jobsLayout(new QVBoxLayout(m_jobs))
    , m_pause(new QPushButton(this))
    , m_drainRow(new QWidget(this))
    , m_finishThenPause(new QPushButton(QStringLiteral("Finish Jobs, Then Pause"), m_drainRow))
    , m_quitWhenFinished(new QPushButton(QStringLiteral("Quit When Jobs Finish"), m_drainRow)) {
    setObjectName(QStringLiteral("menuBar.panel"));
    WindowAccessibility::install();
    setAccessibleName(QStringLiteral("Kestrel Worker"));
    setAccessibleDescription(QStringLiteral("The worker's state, its jobs and its controls"));
    setFrameShape(QFrame::StyledPanel);
    setMinimumWidth(280);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(14, 14, 14, 14);

    m_status->setObjectName(QStringLiteral("menuBar.status"));
    m_status->setFont(Fonts::headline());
    // Plain text, so a status string is never read as markup.
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);
    layout->addSpacing(4);

    m_jobsLayout->setContentsMargins(0, 0, 0, 0);
    m_jobsLayout->setSpacing(6);
    layout->addWidget(m_jobs);
    // Rows that leave an open panel leave their room here, above the buttons.
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    m_pause->setObjectName(QStringLiteral("menuBar.pauseButton"));
    buttons->addWidget(m_pause);
    buttons->addStretch(1);
    auto* open = new QPushButton(QStringLiteral("Open Main Window"), this);
    open->setObjectName(QStringLiteral("menuBar.openMainWindow"));
    buttons->addWidget(open);
    layout->addLayout(buttons);

    // Stopping without failing anything, while jobs are in flight.
    auto* drainLayout = new QHBoxLayout(m_drainRow);
    drainLayout->setContentsMargins(0, 0, 0, 0);
    m_finishThenPause->setObjectName(QStringLiteral("menuBar.finishThenPause"));
    drainLayout->addWidget(m_finishThenPause);
    drainLayout->addStretch(1);
    m_quitWhenFinished->setObjectName(QStringLiteral("menuBar.quitWhenFinished"));
    drainLayout->addWidget(m_quitWhenFinished);
    layout->addWidget(m_drainRow);

    auto* quitRow = new QHBoxLayout();
    quitRow->addStretch(1);
    auto* quit = new QPushButton(QStringLiteral("Quit"), this);
    quit->setObjectName(QStringLiteral("menuBar.quit"));
    // The red is taken from the palette once, at construction.
    quit->setStyleSheet(QStringLiteral("color: %1;").arg(toneColor(Tone::red, palette()).name()));
    quitRow->addWidget(quit);
    layout->addLayout(quitRow);

    connect(m_pause, &QPushButton::clicked, &m_viewModel, &NowTabViewModel::pressMainButton);
    connect(m_finishThenPause, &QPushButton::clicked, &m_viewModel,
            &NowTabViewModel::finishJobsThenPause);
    connect(m_quitWhenFinished, &QPushButton::clicked, &m_viewModel,
            &NowTabViewModel::quitWhenJobsFinish);
    connect(open, &QPushButton::clicked, this,
            [onOpenMainWindow = std::move(onOpenMainWindow)] { onOpenMainWindow(); });
    connect(quit, &QPushButton::clicked, this, [onQuit = std::move(onQuit)] { onQuit(); });
    connect(&m_viewModel, &NowTabViewModel::statusChanged, this, &MenuBarPopoverView::showStatus);
    connect(&m_viewModel, &NowTabViewModel::activeJobsChanged, this, &MenuBarPopoverView::showJobs);
    // The first fill; the panel is not shown yet, so showJobs() only marks the rows stale.
    showStatus();
    showJobs();
}

void MenuBarPopoverView::showStatus() {
    m_status->setText(m_viewModel.pillText());
    // The Now tab's word for the same action.
    m_pause->setText(m_viewModel.mainButtonTitle());
    const bool draining = m_viewModel.drain() != NowTabViewModel::Drain::none;
    m_finishThenPause->setVisible(m_viewModel.offersDrain() && !draining);
    m_quitWhenFinished->setVisible(m_viewModel.offersQuitWhenJobsFinish() &&
                                   m_viewModel.drain() != NowTabViewModel::Drain::thenQuit);
    // isVisibleTo reads each button's own flag relative to the row, which stays true while the
    // panel is closed; isVisible() would be false then and the row would stay hidden.
    m_drainRow->setVisible(m_finishThenPause->isVisibleTo(m_drainRow) ||
                           m_quitWhenFinished->isVisibleTo(m_drainRow));
}

void MenuBarPopoverView::showEvent(QShowEvent* event) {
    // Rebuilt before the base handler, so the rows are there as the panel appears.
    rebuildIfStale();
    QFrame::showEvent(event);
}

void MenuBarPopoverView::rebuildIfStale() {
    if (m_jobsStale) {
        rebuildJobs();
    }
}

void MenuBarPopoverView::showJobs() {
    // Called first because the drain buttons' visibility also depends on the jobs.
    showStatus(); // the drain buttons follow the list
    // A hidden panel is rebuilt once when it opens, not at every progress report.
    if (!isVisible()) {
        m_jobsStale = true;
        return;
    }
    rebuildJobs();
}

void MenuBarPopoverView::rebuildJobs() {
    m_jobsStale = false;
    // takeAt(0) until it returns null removes every item, dividers included; deleting the widget
    // also deletes the row's labels.
    while (QLayoutItem* item = m_jobsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QList<ActiveJob>& jobs = m_viewModel.activeJobs();
    const QString secondary =
        QStringLiteral("color: %1;").arg(toneColor(Tone::secondary, palette()).name());
    if (jobs.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("No active jobs"));
        none->setObjectName(QStringLiteral("menuBar.noJobs"));
        none->setFont(Fonts::caption());
        none->setStyleSheet(secondary);
        m_jobsLayout->addWidget(none);
    } else {
        m_jobsLayout->addWidget(divider());
        for (const ActiveJob& job : jobs) {
            auto* row = new QWidget();
            row->setObjectName(QStringLiteral("menuBar.job"));
            // Each row carries its job's id as the "jobID" property.
            row->setProperty("jobID", job.id);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            // The name takes stretch 1, so it gets the width the percent leaves and is elided
            // within it.
            auto* name = new ElidedLabel(row);
            name->setFullText(job.fileName);
            rowLayout->addWidget(name, 1);
            auto* percent = new QLabel(QString::number(job.percent) + QLatin1Char('%'), row);
            percent->setObjectName(QStringLiteral("menuBar.job.percent"));
            percent->setFont(Fonts::caption());
            percent->setStyleSheet(secondary);
            rowLayout->addWidget(percent);
            m_jobsLayout->addWidget(row);
        }
        m_jobsLayout->addWidget(divider());
    }
    fitContent();
}

void MenuBarPopoverView::fitContent() {
    // A closed panel takes its natural size, shrinking too, so it opens next time at the right
    // size.
    if (!isVisible()) {
        adjustSize();
        return;
    }
    // Open under the pointer: it may grow for more rows but never shrinks, so a
    // job ending moves no button; it fits again when next opened.
    const QSize wanted = sizeHint().expandedTo(minimumSizeHint());
    resize(size().expandedTo(wanted));
}
