/*
 * Formats log events as the text line or one compact JSON object, and sends them to journald as
 * structured entries or to stderr. line() and the member write() both take their text from
 * plainLine(). The static writes carry the journal choice as a parameter, so start-up lines can
 * use it without a printer. When the journal refuses an entry, the same text goes to stderr with a
 * syslog prefix on each of its lines.
 */
#include "LogLinePrinter.h"

#include "JournalWriter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

std::optional<LogLinePrinter::Format> LogLinePrinter::formatFromString(const QString& text) {
    if (text == QLatin1String("text")) {
        return Format::text;
    }
    if (text == QLatin1String("json")) {
        return Format::json;
    }
    return std::nullopt;
}

bool LogLinePrinter::stderrIsJournal() {
    // An unset variable splits into one empty part, so it fails the two-part test below.
    const QString stream = qEnvironmentVariable("JOURNAL_STREAM");
    const QStringList parts = stream.split(QLatin1Char(':'));
    if (parts.size() != 2) {
        return false;
    }
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = parts[0].toULongLong(&deviceOk);
    const qulonglong inode = parts[1].toULongLong(&inodeOk);
    struct stat info {};
    // Both numbers must parse and stderr must be statable. A variable inherited from a parent
    // names the parent's stream, whose device and inode differ from a redirected stderr.
    if (!deviceOk || !inodeOk || ::fstat(STDERR_FILENO, &info) != 0) {
        return false;
    }
    return qulonglong(info.st_dev) == device && qulonglong(info.st_ino) == inode;
}

QString LogLinePrinter::syslogPrefix(LogEvent::Level level) {
    return QStringLiteral("<%1>").arg(JournalWriter::syslogPriority(level));
}

QString LogLinePrinter::withPriority(const QString& text, LogEvent::Level level) {
    // The journal splits at line feeds; each piece keeps the level.
    const QString prefix = syslogPrefix(level);
    QString prefixed = text;
    // Example: "a\nb" at warn becomes "<4>a\n<4>b". The first prefix is added after the replace,
    // so it is not doubled.
    prefixed.replace(QLatin1Char('\n'), QLatin1Char('\n') + prefix);
    return prefix + prefixed;
}

QString LogLinePrinter::line(const LogEvent& event) const {
    const QString text = plainLine(event);
    return m_toJournal ? withPriority(text, event.level) : text;
}

void LogLinePrinter::write(const LogEvent& event) const {
    write(plainLine(event), event.level, event.category, event.jobID, m_toJournal);
}

void LogLinePrinter::write(const QString& text, LogEvent::Level level, bool toJournal) {
    write(text, level, QStringLiteral("worker"), std::nullopt, toJournal);
}

void LogLinePrinter::write(const QString& text, LogEvent::Level level, const QString& category,
                           const std::optional<QString>& jobID, bool toJournal) {
    // The chain stops early: with no socket there is no send, and a nonzero send falls through to
    // stderr.
    if (toJournal && JournalWriter::available() &&
        JournalWriter::send(JournalWriter::fields(text, level, category, jobID)) == 0) {
        return;
    }
    const QString line = toJournal ? withPriority(text, level) : text;
    // The flush puts the line out before whatever the process writes next.
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

QString LogLinePrinter::plainLine(const LogEvent& event) const {
    QString text;
    if (m_format == Format::json) {
        QJsonObject object;
        // The same UTC text as the day files.
        object.insert(QStringLiteral("time"), event.timestampText());
        object.insert(QStringLiteral("level"), LogEvent::toString(event.level));
        object.insert(QStringLiteral("category"), event.category);
        if (event.jobID) {
            object.insert(QStringLiteral("job"), *event.jobID);
        }
        object.insert(QStringLiteral("message"), event.message);
        // Compact keeps the object on one line: a message's own line feeds become \n escapes
        // inside the JSON string.
        text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        text = event.formattedLine();
    }
    return text;
}
