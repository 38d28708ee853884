/*
 * Builds journald's native fields for a log line and sends them as one entry through libsystemd.
 * The caller asks available() before send(), and writes the line to stderr instead when send()
 * returns anything but 0.
 */
#include "JournalWriter.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <vector>

// CODE_FILE= would name the build machine's source folder.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace {
// Where libsystemd sends, and journald listens.
constexpr const char* journalSocket = "/run/systemd/journal/socket";
} // namespace

QByteArrayList JournalWriter::fields(const QString& message, LogEvent::Level level,
                                     const QString& category, const std::optional<QString>& jobID) {
    // The first three fields are always present. The optional two follow only when they hold text,
    // so an entry never carries an empty KESTREL_CATEGORY or JOB_ID.
    QByteArrayList result{
        "MESSAGE=" + message.toUtf8(),
        "PRIORITY=" + QByteArray::number(syslogPriority(level)),
        QByteArray("SYSLOG_IDENTIFIER=") + identifier,
    };
    if (!category.isEmpty()) {
        result.append("KESTREL_CATEGORY=" + category.toUtf8());
    }
    if (jobID && !jobID->isEmpty()) {
        result.append("JOB_ID=" + jobID->toUtf8());
    }
    return result;
}

bool JournalWriter::available() {
    // The static local runs the stat once, on the first call; every later call returns that
    // answer.
    static const bool present = [] {
        struct stat info {};
        return ::stat(journalSocket, &info) == 0 && S_ISSOCK(info.st_mode);
    }();
    return present;
}

int JournalWriter::send(const QByteArrayList& fields) {
    std::vector<iovec> parts;
    parts.reserve(size_t(fields.size()));
    for (const QByteArray& field : fields) {
        // The iovecs point into the QByteArrays of `fields`, which stay alive until
        // sd_journal_sendv returns; the const_cast is there only because iovec takes a non-const
        // pointer.
        parts.push_back({const_cast<char*>(field.constData()), size_t(field.size())});
    }
    return sd_journal_sendv(parts.data(), int(parts.size()));
}

// Syslog's numbers: error 3, warn 4, info 6, and debug 7.
int JournalWriter::syslogPriority(LogEvent::Level level) {
    switch (level) {
    case LogEvent::Level::error:
        return 3;
    case LogEvent::Level::warn:
        return 4;
    case LogEvent::Level::info:
        return 6;
    case LogEvent::Level::debug:
        break;
    }
    return 7;
}
