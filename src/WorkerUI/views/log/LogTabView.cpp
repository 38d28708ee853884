/*
 * Builds the Log tab: a level picker, a search field and a Show in File Manager button over a
 * LogListView backed by LogListModel. The picker and field push their values to the view model and
 * are updated from its change signals. The button hands the log directory to FileManagerReveal,
 * and a failure shows an error line. Showing the tab starts the view model and scrolls to the
 * newest row, as does every model reset, and follow requests scroll to a given event.
 */
#include "views/log/LogTabView.h"

#include "common/Symbols.h"
#include "log/LogTabViewModel.h"
#include "views/log/FileManagerReveal.h"
#include "views/log/LogListModel.h"
#include "views/log/LogListView.h"
#include "views/settings/FormStyle.h"

#include <QButtonGroup>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// These set the order of the picker segments from left to right; each level's integer value also
// serves as its button id.
constexpr LogEvent::Level kLevels[] = {LogEvent::Level::debug, LogEvent::Level::info,
                                       LogEvent::Level::warn, LogEvent::Level::error};

} // namespace

LogTabView::LogTabView(LogTabViewModel& viewModel, QString logDirectory, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_logDirectory(std::move(logDirectory))
    , m_levels(new QButtonGroup(this))
    , m_search(new QLineEdit(this))
    , m_list(new LogListView(this))
    , m_model(new LogListModel(m_viewModel, this))
    , m_reveal(new FileManagerReveal(QDBusConnection::sessionBus(), {}, this))
    , m_revealError(new QLabel(this)) {
    setObjectName(QStringLiteral("log.tab"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* bar = new QHBoxLayout();
    bar->setSpacing(12);
    bar->setContentsMargins(12, 10, 12, 10);

    // The level picker: four exclusive segments, 240 wide together.
    auto* picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("log.levelPicker"));
    picker->setAccessibleName(QStringLiteral("Level"));
    picker->setFixedWidth(240);
    auto* segments = new QHBoxLayout(picker);
    segments->setSpacing(0);
    segments->setContentsMargins(0, 0, 0, 0);
    for (const LogEvent::Level level : kLevels) {
        auto* segment = new QToolButton(picker);
        const QString title = LogTabViewModel::levelTitle(level);
        segment->setObjectName(QStringLiteral("log.levelPicker.") + LogEvent::toString(level));
        segment->setText(title);
        segment->setAccessibleName(title);
        segment->setCheckable(true);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        segments->addWidget(segment);
        // Using the level as the id lets idClicked map straight back to a level.
        m_levels->addButton(segment, static_cast<int>(level));
    }
    m_levels->setExclusive(true);
    bar->addWidget(picker, 0, Qt::AlignVCenter);

    m_search->setObjectName(QStringLiteral("log.searchField"));
    m_search->setAccessibleName(QStringLiteral("Search"));
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->setMaximumWidth(240);
    m_search->setText(m_viewModel.searchText());
    bar->addWidget(m_search, 1, Qt::AlignVCenter);
    // The flexible space, at least 8 wide; the search field grows first.
    bar->addItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));

    auto* reveal = new QPushButton(Symbols::icon(QStringLiteral("folder")),
                                   QStringLiteral("Show in File Manager"), this);
    reveal->setObjectName(QStringLiteral("log.revealButton"));
    reveal->setToolTip(QStringLiteral("Open the rolling-log folder in the file manager"));
    bar->addWidget(reveal, 0, Qt::AlignVCenter);
    layout->addLayout(bar);

    // Said where the operator looked, with the folder to go to by hand.
    m_revealError->setObjectName(QStringLiteral("log.revealError"));
    m_revealError->setTextFormat(Qt::PlainText);
    m_revealError->setWordWrap(true);
    m_revealError->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_revealError->setContentsMargins(12, 0, 12, 8);
    FormStyle::setTone(m_revealError, Tone::red);
    m_revealError->hide();
    layout->addWidget(m_revealError);

    m_list->setObjectName(QStringLiteral("log.list"));
    m_list->setAccessibleName(QStringLiteral("Log"));
    m_list->setModel(m_model);
    layout->addWidget(m_list, 1);

    // The segment for the current level is checked before the signals are connected, so the
    // initial state shows at once.
    showMinimumLevel();
    connect(m_levels, &QButtonGroup::idClicked, this,
            [this](int id) { m_viewModel.setMinimumLevel(static_cast<LogEvent::Level>(id)); });
    connect(&m_viewModel, &LogTabViewModel::minimumLevelChanged, this,
            &LogTabView::showMinimumLevel);
    connect(m_search, &QLineEdit::textChanged, &m_viewModel, &LogTabViewModel::setSearchText);
    connect(&m_viewModel, &LogTabViewModel::searchTextChanged, this, &LogTabView::showSearchText);
    connect(reveal, &QPushButton::clicked, this, [this] {
        // A new attempt first hides the message left by any earlier failure.
        m_revealError->hide();
        m_reveal->reveal(m_logDirectory);
    });
    // Only failure is reported here; revealFinished needs no feedback.
    connect(m_reveal, &FileManagerReveal::revealFailed, this, [this](const QString& folder) {
        m_revealError->setText(revealErrorText(folder));
        m_revealError->show();
    });
    connect(&m_viewModel, &LogTabViewModel::followRequested, this, &LogTabView::scrollToEvent);
    // A rebuilt list (new filter, fresh snapshot) starts from its newest row too.
    connect(m_model, &QAbstractItemModel::modelReset, this, &LogTabView::scrollToLastRow);
}

QString LogTabView::revealErrorText(const QString& folder) {
    return QStringLiteral("No file manager answered. The log files are in %1")
        .arg(QDir::toNativeSeparators(folder));
}

void LogTabView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only a non-spontaneous show starts the view model and jumps to the newest row.
    if (!event->spontaneous()) {
        m_viewModel.start();
        scrollToLastRow();
    }
}

void LogTabView::showMinimumLevel() {
    // button() returns null for an id with no segment, which leaves the picker unchanged.
    if (QAbstractButton* segment = m_levels->button(static_cast<int>(m_viewModel.minimumLevel()))) {
        segment->setChecked(true);
    }
}

void LogTabView::showSearchText() {
    // Compared first so that text which came from the field is not written back into it.
    if (m_search->text() != m_viewModel.searchText()) {
        m_search->setText(m_viewModel.searchText());
    }
}

void LogTabView::scrollToEvent(const QUuid& id) {
    // rowOf returns -1 for an event that is not listed, and scrollToRowAtBottom ignores it.
    m_list->scrollToRowAtBottom(m_model->rowOf(id));
}

void LogTabView::scrollToLastRow() {
    // On an empty list this asks for row -1, which is ignored.
    m_list->scrollToRowAtBottom(m_model->rowCount() - 1);
}
