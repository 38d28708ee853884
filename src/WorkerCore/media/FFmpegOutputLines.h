#pragma once

#include <QByteArray>
#include <QStringList>

// Cuts ffmpeg's error output into lines however the pipe splits it: the
// unfinished end of a read waits for the next one. A line ends at a line feed,
// a carriage return (ffmpeg's status lines) or both; empty lines are dropped.
// Each whole line is decoded on its own, bytes that are not UTF-8 becoming
// U+FFFD, so one bad byte costs one character, not the read.
class FFmpegOutputLines {
public:
    // Longer unfinished text is let out as a line rather than held without bound.
    static constexpr qsizetype maxLineBytes = 64 * 1024;

    // The lines this read completes.
    QStringList feed(const QByteArray& bytes);
    // The last line when the output ended without a line end.
    QStringList finish();

private:
    void emitLine(QStringList& lines);

    QByteArray m_pending;
};
