#pragma once

#include "logging/LogEvent.h"

#include <QString>
#include <optional>

// How log events reach standard error: the log files' line, or one JSON object
// per line for log shippers. When stderr is the journal, each line goes to it
// as an entry of its own with its priority and fields (JournalWriter); should
// that fail, the line goes to stderr with the syslog priority ("<4>") in
// front, so `journalctl -p warning` can still filter it.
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
    // The event to the journal, else as line() to stderr.
    void write(const LogEvent& event) const;
    // A line of the worker's own, not from the log store (start-up, flags).
    static void write(const QString& text, LogEvent::Level level, bool toJournal);

    static QString syslogPrefix(LogEvent::Level level);
    // `text` with the level's prefix on each of its lines.
    static QString withPriority(const QString& text, LogEvent::Level level);

private:
    QString plainLine(const LogEvent& event) const;
    static void write(const QString& text, LogEvent::Level level, const QString& category,
                      const std::optional<QString>& jobID, bool toJournal);

    Format m_format = Format::text;
    bool m_toJournal = false;
};
