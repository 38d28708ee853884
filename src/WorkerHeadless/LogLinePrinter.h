#pragma once

#include "logging/LogEvent.h"

#include <QString>

// How log events reach standard error: the log files' line, or one JSON object
// per line for log shippers. Lines to the journal carry the syslog priority
// ("<4>") in either form, so `journalctl -p warning` can filter them.
class LogLinePrinter {
public:
    enum class Format { text, json };

    LogLinePrinter() = default;
    LogLinePrinter(Format format, bool toJournal)
        : m_format(format)
        , m_toJournal(toJournal) {}

    // "text" or "json"; none for anything else.
    static std::optional<Format> formatFromString(const QString& text);
    // True when standard error is the stream systemd named in JOURNAL_STREAM
    // ("device:inode"), not merely inherited from a process that had it.
    static bool stderrIsJournal();

    // The event as one line (a text line keeps a message's own line feeds,
    // each continuation with the prefix), without the final line feed.
    QString line(const LogEvent& event) const;

    static QString syslogPrefix(LogEvent::Level level);
    // `text` with the level's prefix on each of its lines.
    static QString withPriority(const QString& text, LogEvent::Level level);

private:
    Format m_format = Format::text;
    bool m_toJournal = false;
};
