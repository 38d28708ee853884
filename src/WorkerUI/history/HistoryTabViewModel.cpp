/*
 * Holds the History tab's rows as read from the local history and derives everything shown from
 * them. refresh() replaces the rows and error and signals the view. filteredRows() and
 * contextActions() read the last loaded rows. triggerContextAction() either copies text through
 * the view's callback or rewrites a record and refreshes. The static text helpers turn single
 * record fields into cell texts and need no instance.
 */
#include "history/HistoryTabViewModel.h"

#include "async/WorkerError.h"
#include "engine/FailureSummary.h"
#include "logging/DataSizeText.h"
#include "now/DisplayText.h"
#include "records/HistoryReading.h"

namespace {

const QString kEmDash = QStringLiteral("\u2014");

} // namespace

// An empty clock falls back to the current UTC time.
HistoryTabViewModel::HistoryTabViewModel(HistoryReading& history, QObject* parent, Clock clock)
    : QObject(parent)
    , m_history(history)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {}

void HistoryTabViewModel::setSearchText(const QString& text) {
    // Setting the same text again emits nothing.
    if (text == m_searchText) {
        return;
    }
    m_searchText = text;
    emit searchTextChanged();
}

void HistoryTabViewModel::refresh() {
    std::optional<QString> error;
    try {
        m_rows = m_history.recent(historyRowLimit);
    } catch (...) {
        // On failure the stale rows go too, so the table never shows old data beside an error.
        m_rows.clear();
        error = describeCurrentException();
    }
    // Compared before the assignment, so loadErrorChanged fires only when the error appears,
    // clears or changes text. rowsChanged fires on every refresh.
    const bool errorChanged = error != m_loadError;
    m_loadError = std::move(error);
    emit rowsChanged();
    if (errorChanged) {
        emit loadErrorChanged();
    }
}

QList<JobRecord> HistoryTabViewModel::filteredRows() const {
    // A query of "  ABC " becomes "abc", and a query of only spaces keeps every row.
    const QString query = m_searchText.trimmed().toLower();
    if (query.isEmpty()) {
        return m_rows;
    }
    QList<JobRecord> kept;
    for (const JobRecord& row : m_rows) {
        // A row without an output key can still match on its name or id.
        if (row.fileName.toLower().contains(query) || row.id.toLower().contains(query) ||
            (row.outputS3Key && row.outputS3Key->toLower().contains(query))) {
            kept.append(row);
        }
    }
    return kept;
}

void HistoryTabViewModel::reReportAsFailed(const QString& jobID) {
    // Read from the history itself, not from the loaded rows, so the job need not be on screen.
    std::optional<JobRecord> record = m_history.record(jobID);
    if (!record) {
        return;
    }
    record->state = JobRecord::State::failed;
    record->errorMessage = reReportMessage(m_clock());
    record->endedAt = m_clock();
    // If update throws, refresh is skipped and the loaded rows stay unchanged.
    m_history.update(*record);
    refresh();
}

QList<HistoryTabViewModel::ContextAction>
HistoryTabViewModel::contextActions(const QStringList& jobIDs) const {
    if (jobIDs.isEmpty()) {
        return {};
    }
    // Only the first selected id decides the menu, even when several rows are selected.
    const JobRecord* row = loadedRow(jobIDs.first());
    if (!row) {
        return {};
    }
    QList<ContextAction> actions;
    if (row->outputS3Key) {
        actions.append(ContextAction::revealOutputS3Key);
    }
    actions.append(ContextAction::copyJobID);
    if (row->state == JobRecord::State::completed) {
        actions.append(ContextAction::reReportAsFailed);
    }
    return actions;
}

QString HistoryTabViewModel::contextActionTitle(ContextAction action) {
    switch (action) {
    case ContextAction::revealOutputS3Key:
        return QStringLiteral("Reveal output S3 key");
    case ContextAction::copyJobID:
        return QStringLiteral("Copy job ID");
    case ContextAction::reReportAsFailed:
        // Named for what it does: the server is not told.
        return QStringLiteral("Mark as Failed Locally");
    }
    return {};
}

QString HistoryTabViewModel::contextActionDescription(ContextAction action) {
    if (action == ContextAction::reReportAsFailed) {
        return QStringLiteral("Changes only this computer's history. The server is not told and "
                              "keeps the job as completed.");
    }
    return {};
}

void HistoryTabViewModel::triggerContextAction(ContextAction action, const QString& jobID) {
    switch (action) {
    case ContextAction::revealOutputS3Key:
        // The key comes from the loaded row, so an id that is not loaded, or a row without a key,
        // copies nothing.
        if (const JobRecord* row = loadedRow(jobID); row && row->outputS3Key && m_onCopy) {
            m_onCopy(*row->outputS3Key);
        }
        break;
    case ContextAction::copyJobID:
        if (m_onCopy) {
            m_onCopy(jobID);
        }
        break;
    case ContextAction::reReportAsFailed:
        // Swallowed here, so a failed read or write leaves the table as it was.
        try {
            reReportAsFailed(jobID);
        } catch (...) {
            // The menu has nowhere to show it; the table simply stays as it was.
        }
        break;
    }
}

QStringList HistoryTabViewModel::columnTitles() {
    return {QStringLiteral("Date"),     QStringLiteral("Type"), QStringLiteral("File"),
            QStringLiteral("Duration"), QStringLiteral("Size"), QStringLiteral("Result")};
}

QString HistoryTabViewModel::dateText(const QDateTime& startedAt, const QLocale& locale) {
    // Stored times are converted to the machine's time zone before formatting.
    return locale.toString(startedAt.toLocalTime(), QLocale::ShortFormat);
}

QString HistoryTabViewModel::typeText(JobRecord::JobType type) {
    switch (type) {
    case JobRecord::JobType::prores:
        return QStringLiteral("ProRes"); // a product's name, not a capitalised word
    case JobRecord::JobType::thumbnail:
        return QStringLiteral("Thumbnail");
    case JobRecord::JobType::preview:
        return QStringLiteral("Preview");
    }
    // Only a type outside the three named cases reaches this, and it shows its stored name
    // capitalised.
    return displayText::capitalised(JobRecord::toString(type));
}

QString HistoryTabViewModel::durationText(const std::optional<qint64>& seconds) {
    // For example, 3725 gives "3725s", and an absent value gives "—".
    return seconds ? QString::number(*seconds) + QLatin1Char('s') : kEmDash;
}

QString HistoryTabViewModel::sizeText(const std::optional<qint64>& bytes, const QLocale& locale) {
    // The log's units, so one file has one size everywhere.
    return bytes ? DataSizeText::format(*bytes, locale) : kEmDash;
}

QString HistoryTabViewModel::resultText(JobRecord::State state) {
    return displayText::capitalised(JobRecord::toString(state));
}

QString HistoryTabViewModel::resultText(const JobRecord& record) {
    // A failed record with no message, or only white space, shows just "Failed".
    const QString state = resultText(record.state);
    if (record.state != JobRecord::State::failed || !record.errorMessage ||
        record.errorMessage->trimmed().isEmpty()) {
        return state;
    }
    // Only the short reason is appended, so the cell stays on one line.
    return state + QStringLiteral(": ") + FailureSummary::shortReason(*record.errorMessage);
}

Tone HistoryTabViewModel::resultTone(JobRecord::State state) {
    return state == JobRecord::State::failed ? Tone::red : Tone::primary;
}

QString HistoryTabViewModel::reReportMessage(const QDateTime& now) {
    // The time is always written in UTC as "yyyy-MM-dd HH:mm:ss" followed by " +0000", whatever
    // the local zone.
    return QStringLiteral("Marked as failed locally by the operator at ") +
           now.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

// A linear search of at most 50 rows. The pointer is valid only until the next refresh replaces
// m_rows.
const JobRecord* HistoryTabViewModel::loadedRow(const QString& jobID) const {
    for (const JobRecord& row : m_rows) {
        if (row.id == jobID) {
            return &row;
        }
    }
    return nullptr;
}
