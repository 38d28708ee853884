/*
 * Splits each read at line ends; the unfinished remainder waits in m_pending for the next read, or
 * for finish.
 */
#include "media/FFmpegOutputLines.h"

void FFmpegOutputLines::emitLine(QStringList& lines) {
    if (!m_pending.isEmpty()) {
        lines.append(QString::fromUtf8(m_pending));
        m_pending.clear();
    }
}

QStringList FFmpegOutputLines::feed(const QByteArray& bytes) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char byte = bytes.at(i);
        if (byte == '\n' || byte == '\r') {
            m_pending.append(bytes.constData() + start, i - start);
            emitLine(lines); // a CRLF pair leaves an empty line, which is dropped
            start = i + 1;
        }
    }
    m_pending.append(bytes.constData() + start, bytes.size() - start);
    // Checked once per read, after appending, so an unfinished line can exceed the limit by up to
    // one read before it is let out.
    if (m_pending.size() > maxLineBytes) {
        emitLine(lines);
    }
    return lines;
}

QStringList FFmpegOutputLines::finish() {
    QStringList lines;
    emitLine(lines);
    return lines;
}
