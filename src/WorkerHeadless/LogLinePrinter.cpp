#include "LogLinePrinter.h"

#include <QJsonDocument>
#include <QJsonObject>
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
    if (!deviceOk || !inodeOk || ::fstat(STDERR_FILENO, &info) != 0) {
        return false;
    }
    return qulonglong(info.st_dev) == device && qulonglong(info.st_ino) == inode;
}

QString LogLinePrinter::syslogPrefix(LogEvent::Level level) {
    switch (level) {
    case LogEvent::Level::error:
        return QStringLiteral("<3>");
    case LogEvent::Level::warn:
        return QStringLiteral("<4>");
    case LogEvent::Level::info:
        return QStringLiteral("<6>");
    case LogEvent::Level::debug:
        break;
    }
    return QStringLiteral("<7>");
}

QString LogLinePrinter::withPriority(const QString& text, LogEvent::Level level) {
    // The journal splits at line feeds; each piece keeps the level.
    const QString prefix = syslogPrefix(level);
    QString prefixed = text;
    prefixed.replace(QLatin1Char('\n'), QLatin1Char('\n') + prefix);
    return prefix + prefixed;
}

QString LogLinePrinter::line(const LogEvent& event) const {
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
        text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        text = event.formattedLine();
    }
    return m_toJournal ? withPriority(text, event.level) : text;
}
