/*
 * Collects one job's lines from the daily worker log files for a read-only sheet. The constructor
 * sets the loading text. loadLines() calls matchingLines() and turns the result, or any failure,
 * into the shown content. matchingLines() checks the directory, orders the files by name, decodes
 * each file and groups every event line with the untimestamped lines that follow it.
 */
#include "log/JobLogSheetModel.h"

#include "async/FileSystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>

// Content starts as the loading text, so the sheet shows something before loadLines() runs.
JobLogSheetModel::JobLogSheetModel(QString jobID, QString logDirectory)
    : m_jobID(std::move(jobID))
    , m_logDirectory(std::move(logDirectory))
    , m_content(loadingText()) {}

QString JobLogSheetModel::title() const {
    return QStringLiteral("Log for job ") + m_jobID;
}

void JobLogSheetModel::loadLines() {
    QStringList lines;
    try {
        lines = matchingLines(m_logDirectory, m_jobID);
    } catch (...) {
        lines.clear();
    }
    m_content = lines.isEmpty() ? noLinesText() : lines.join(QLatin1Char('\n'));
}

QStringList JobLogSheetModel::matchingLines(const QString& logDirectory, const QString& jobID) {
    const QDir directory(logDirectory);
    const QFileInfo info(logDirectory);
    // QDir lists nothing for a folder it cannot open; say why instead.
    if (!info.exists() || !info.isDir()) {
        throw FileSystemError(QStringLiteral("Cannot list"), logDirectory,
                              QStringLiteral("no such directory"));
    }
    if (!info.isReadable() || !info.isExecutable()) {
        throw FileSystemError(QStringLiteral("Cannot list"), logDirectory,
                              QStringLiteral("permission denied"));
    }
    // Hidden and system entries are listed too, so a matching name is never missed. NoSort,
    // because the names are sorted below.
    QStringList names = directory.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& name) {
                                   // suffix() is the text after the last dot, so "worker-a.log" is
                                   // kept and "worker-a.log.gz" is not.
                                   return !name.startsWith(QLatin1String("worker-")) ||
                                          QFileInfo(name).suffix() != QLatin1String("log");
                               }),
                names.end());
    // Plain comparison of the names: with "worker-YYYY-MM-DD.log" this is date order.
    std::sort(names.begin(), names.end());

    // For job "42" the needle "job=42" also matches "job=421".
    const QString needle = QStringLiteral("job=") + jobID;
    QStringList kept;
    for (const QString& name : std::as_const(names)) {
        QFile file(directory.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray bytes = file.readAll();
        // A read error skips the whole file, not just part of it.
        if (file.error() != QFileDevice::NoError) {
            continue;
        }
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(bytes);
        // Invalid UTF-8 anywhere in a file drops that entire file.
        if (decoder.hasError()) {
            continue;
        }
        // SkipEmptyParts drops blank lines, so they never end a continuation.
        const QStringList pieces = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // A line without a timestamp continues the event above it (a
        // failure's whole text spans lines): it goes with a kept event.
        bool keepingEvent = false;
        for (const QString& line : pieces) {
            // Each timestamped line resets the decision, so a continuation joins only the event
            // directly above it.
            if (startsEvent(line)) {
                keepingEvent = line.contains(needle);
                if (keepingEvent) {
                    kept.append(line);
                }
            } else if (keepingEvent) {
                // keepingEvent is true only after an append, so kept is never empty here.
                kept.last() += QLatin1Char('\n') + line;
            } else if (line.contains(needle)) {
                kept.append(line);
            }
        }
    }
    return kept;
}

bool JobLogSheetModel::startsEvent(const QString& line) {
    // "2025-03-07T09:00:00.000Z [", as every event's line begins.
    static const QRegularExpression timestamp(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[)"));
    // The match is anchored at the start, so a timestamp later in a line does not count.
    return timestamp.match(line).hasMatch();
}

QString JobLogSheetModel::loadingText() {
    return QStringLiteral("Loading\u2026");
}

QString JobLogSheetModel::noLinesText() {
    return QStringLiteral("(no log lines for this job)");
}
