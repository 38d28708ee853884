#pragma once

#include "logging/LogEvent.h"

#include <QByteArrayList>
#include <QString>
#include <optional>

// Log lines sent to the journal as entries of their own (its native protocol)
// rather than as text on the stderr stream: each keeps its priority and gets
// fields to select on, such as JOB_ID, so `journalctl JOB_ID=job-1` shows one
// job's life.
class JournalWriter {
public:
    // The name the entries carry, as the stream's lines would.
    static constexpr const char* identifier = "kestrel-workerd";

    // One entry's fields, "NAME=value": MESSAGE, PRIORITY, SYSLOG_IDENTIFIER,
    // KESTREL_CATEGORY, and JOB_ID for a line about a job. A value may hold
    // line feeds: the protocol carries it whole.
    static QByteArrayList fields(const QString& message, LogEvent::Level level,
                                 const QString& category, const std::optional<QString>& jobID);

    // Whether journald's socket is there. libsystemd drops an entry without
    // a word when it is not, so this is asked first (once: journald's socket
    // outlives journald's restarts).
    static bool available();
    // 0 once the journal has the entry, else the negative errno of the send
    // (a full socket buffer, a refused entry): the caller then writes the line
    // to stderr instead.
    static int send(const QByteArrayList& fields);

    static int syslogPriority(LogEvent::Level level);
};
