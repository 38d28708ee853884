/*
 * Parses a multipart/form-data body that arrives in chunks of any size, streams the part named
 * file to disk, keeps the text of the part named file_size, and checks both once the body ends.
 * Each write appends to m_pending, and process runs a state machine: preamble, afterDelimiter,
 * headers, body, then back to afterDelimiter for each later part, ending in done or error.
 * startPart picks how the part's bytes are routed, partData applies that routing, and endPart
 * resets it. finish is called once after the last write; it checks the results and either commits
 * the output file or discards it. setError is sticky, so the first message is the one kept.
 */
#include "MultipartReceiver.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QPair>

namespace {

// Upper bound on one part's accumulated header block; it is checked only while the blank line
// ending the headers is still missing.
constexpr qsizetype partHeadLimit = 16 * 1024;
// The file_size text may hold at most this many bytes; partData fails once it holds more.
constexpr qsizetype sizeFieldLimit = 32;

// Parameters of a header value such as: form-data; name="file"; filename="a.mov"
// Quoted values may hold ';' and backslash escapes. Names are lower-cased.
QList<QPair<QByteArray, QByteArray>> headerParameters(const QByteArray& value, QByteArray* first) {
    QList<QPair<QByteArray, QByteArray>> params;
    // With no ';' at all, the whole value is the first token and there are no parameters.
    qsizetype i = value.indexOf(';');
    *first = (i < 0 ? value : value.left(i)).trimmed().toLower();
    if (i < 0) {
        return params;
    }
    ++i;
    const qsizetype n = value.size();
    while (i < n) {
        // Extra ';' are skipped along with blanks, so ";;" yields no empty parameter.
        while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) {
            ++i;
        }
        const qsizetype nameStart = i;
        // A name without '=' is kept with an empty value.
        while (i < n && value[i] != '=' && value[i] != ';') {
            ++i;
        }
        const QByteArray name = value.mid(nameStart, i - nameStart).trimmed().toLower();
        QByteArray text;
        if (i < n && value[i] == '=') {
            ++i;
            while (i < n && (value[i] == ' ' || value[i] == '\t')) {
                ++i;
            }
            if (i < n && value[i] == '"') {
                ++i;
                while (i < n && value[i] != '"') {
                    // A backslash makes the next byte literal, so "a\"b" gives a"b. A backslash
                    // that is the last byte is kept as it is.
                    if (value[i] == '\\' && i + 1 < n) {
                        ++i;
                    }
                    text += value[i++];
                }
                // If the quote is unterminated, the value runs to the end of the input and this
                // step moves past the end, which stops the outer loop.
                ++i; // closing quote
                // Bytes between the closing quote and the next ';' are dropped.
                while (i < n && value[i] != ';') {
                    ++i;
                }
            } else {
                const qsizetype start = i;
                while (i < n && value[i] != ';') {
                    ++i;
                }
                // Unquoted values are trimmed, while quoted ones keep their inner spaces.
                text = value.mid(start, i - start).trimmed();
            }
        }
        // A pair with an empty name, such as one written "=x", is dropped.
        if (!name.isEmpty()) {
            params.append({name, text});
        }
    }
    return params;
}

} // namespace

// The delimiter includes the leading CR LF, so a boundary string only counts at the start of a
// line, and the CR LF before it is not counted as part data. destinationFor maps the cleaned
// client filename to the path to write.
MultipartReceiver::MultipartReceiver(QByteArray boundary,
                                     std::function<QString(const QString&)> destinationFor)
    : m_delimiter("\r\n--" + boundary)
    , m_destinationFor(std::move(destinationFor))
    // The first delimiter has no line break before it; pretend one was there.
    , m_pending("\r\n") {}

// Only the media type multipart/form-data, compared in lower case, is accepted. The first boundary
// parameter that is 1 to 70 bytes long is returned, so an empty or over-long one is skipped in
// favour of a later one.
std::optional<QByteArray>
MultipartReceiver::boundaryFromContentType(const QByteArray& contentType) {
    QByteArray type;
    const auto params = headerParameters(contentType, &type);
    if (type != "multipart/form-data") {
        return std::nullopt;
    }
    for (const auto& [name, value] : params) {
        // RFC 2046: 1 to 70 characters.
        if (name == "boundary" && !value.isEmpty() && value.size() <= 70) {
            return value;
        }
    }
    return std::nullopt;
}

// Keeps only the text after the last '/' or '\\' and removes NUL characters. For example,
// C:\clips\a.mov gives a.mov, while "dir/", "." and ".." give nothing. With neither separator
// present, the cut is -1 and the whole name is kept.
std::optional<QString> MultipartReceiver::safeFileName(const QString& name) {
    QString last = name;
    const qsizetype cut = std::max(last.lastIndexOf(u'/'), last.lastIndexOf(u'\\'));
    last = last.mid(cut + 1);
    last.remove(QChar(0));
    if (last.isEmpty() || last == u"." || last == u"..") {
        return std::nullopt;
    }
    return last;
}

// Once the state is done or error, later bytes, including any epilogue, are ignored.
void MultipartReceiver::write(const char* data, qint64 size) {
    if (m_state == State::done || m_state == State::error) {
        return;
    }
    m_pending.append(data, size);
    process();
}

// Each pass either consumes bytes and moves to another state, or returns to wait for more input.
void MultipartReceiver::process() {
    while (true) {
        switch (m_state) {
        case State::preamble:
        case State::body: {
            const qsizetype at = m_pending.indexOf(m_delimiter);
            if (at >= 0) {
                // In preamble, bytes before the first delimiter are discarded. In body, they are
                // the last bytes of the current part.
                if (m_state == State::body) {
                    partData(m_pending.constData(), at);
                    endPart();
                    // partData may have failed, for example on a short disk write. In that case
                    // nothing more is parsed.
                    if (m_state == State::error) {
                        return;
                    }
                }
                m_pending.remove(0, at + m_delimiter.size());
                m_state = State::afterDelimiter;
                continue;
            }
            // Keep a tail that could be the start of a delimiter split across writes.
            const qsizetype keep = m_delimiter.size() - 1;
            if (m_pending.size() > keep) {
                const qsizetype flush = m_pending.size() - keep;
                if (m_state == State::body) {
                    partData(m_pending.constData(), flush);
                }
                m_pending.remove(0, flush);
            }
            return;
        }
        case State::afterDelimiter: {
            qsizetype skip = 0;
            // Spaces and tabs after a boundary are allowed before its line break or closing
            // dashes.
            while (skip < m_pending.size() && (m_pending[skip] == ' ' || m_pending[skip] == '\t')) {
                ++skip;
            }
            m_pending.remove(0, skip);
            // Two bytes are needed to tell "--" from CR LF.
            if (m_pending.size() < 2) {
                return;
            }
            // This is the closing delimiter; whatever follows is the epilogue and is dropped.
            if (m_pending.startsWith("--")) {
                m_state = State::done;
                m_pending.clear();
                return;
            }
            if (!m_pending.startsWith("\r\n")) {
                setError(QStringLiteral("malformed multipart body: junk after a boundary"));
                return;
            }
            // Keep the line break so that an empty header block still ends in CR LF CR LF.
            m_headerBlock = "\r\n";
            m_pending.remove(0, 2);
            m_state = State::headers;
            continue;
        }
        case State::headers: {
            // All pending bytes move into the header block, so any body bytes that came in the
            // same write travel with it until the blank line is found.
            m_headerBlock.append(m_pending);
            m_pending.clear();
            const qsizetype end = m_headerBlock.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_headerBlock.size() > partHeadLimit) {
                    setError(QStringLiteral("malformed multipart body: part headers too large"));
                }
                return;
            }
            // Bytes after the blank line go back to m_pending to be scanned as body. With the
            // block "\r\nA: b\r\n\r\nDATA", end is 6, the header text is "A: b", and DATA becomes
            // pending.
            m_pending = m_headerBlock.mid(end + 4);
            // At 0 the part has no header lines at all: an empty block, not the bytes after it.
            const QByteArray block = end == 0 ? QByteArray() : m_headerBlock.mid(2, end - 2);
            m_headerBlock.clear();
            startPart(block);
            if (m_state == State::error) {
                return;
            }
            m_state = State::body;
            continue;
        }
        case State::done:
        case State::error:
            m_pending.clear();
            return;
        }
    }
}

// Lines are split on '\n' and trimmed, which also removes '\r'. Only Content-Disposition headers
// are read, matched without regard to case, and any other header is ignored. A disposition that is
// not form-data fails the body, and a later disposition line overrides an earlier one's name and
// filename.
void MultipartReceiver::startPart(const QByteArray& headerBlock) {
    QByteArray name;
    std::optional<QByteArray> fileName;
    bool sawDisposition = false;
    for (const QByteArray& line : headerBlock.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        const qsizetype colon = trimmed.indexOf(':');
        // Lines with no colon, or one at the start, are skipped.
        if (colon <= 0 || trimmed.left(colon).trimmed().toLower() != "content-disposition") {
            continue;
        }
        QByteArray kind;
        const auto params = headerParameters(trimmed.mid(colon + 1), &kind);
        if (kind != "form-data") {
            setError(QStringLiteral("malformed multipart body: part is not form-data"));
            return;
        }
        sawDisposition = true;
        for (const auto& [key, value] : params) {
            if (key == "name") {
                name = value;
            } else if (key == "filename") {
                fileName = value;
            }
        }
    }
    if (!sawDisposition) {
        setError(QStringLiteral("malformed multipart body: part without Content-Disposition"));
        return;
    }
    // file_size and file may each appear once. A part with any other name is routed to ignored,
    // and its bytes are dropped.
    if (name == "file_size") {
        if (m_sawSize) {
            setError(QStringLiteral("more than one file_size part"));
            return;
        }
        m_sawSize = true;
        m_part = Part::fileSize;
    } else if (name == "file") {
        if (m_sawFile) {
            setError(QStringLiteral("more than one file part"));
            return;
        }
        m_sawFile = true;
        // A filename parameter is required; it is decoded as UTF-8 and cleaned by safeFileName,
        // and an absent or unusable name both fail.
        const std::optional<QString> safe =
            fileName ? safeFileName(QString::fromUtf8(*fileName)) : std::nullopt;
        if (!safe) {
            setError(QStringLiteral("the file part has no usable filename"));
            return;
        }
        m_fileName = *safe;
        // Reached at most once per body, because a second file part fails above.
        m_out.setFileName(m_destinationFor(m_fileName));
        if (!m_out.open(QIODevice::WriteOnly)) {
            setError(
                QStringLiteral("cannot store %1: %2").arg(m_out.fileName(), m_out.errorString()));
            return;
        }
        m_part = Part::file;
    } else {
        m_part = Part::ignored;
    }
}

void MultipartReceiver::partData(const char* data, qsizetype size) {
    // A delimiter found at offset 0 gives an empty slice, which is skipped here.
    if (size <= 0) {
        return;
    }
    switch (m_part) {
    case Part::fileSize:
        // At most 33 bytes are appended per call, so an oversized field cannot grow the buffer
        // without limit. For example, a 40-byte chunk stores 33 bytes, and 33 > 32 fails.
        m_sizeText.append(data, std::min(size, sizeFieldLimit + 1));
        if (m_sizeText.size() > sizeFieldLimit) {
            setError(QStringLiteral("file_size is not a byte count"));
        }
        break;
    case Part::file:
        // A short write fails the body. The byte count is later compared with file_size in finish.
        if (m_out.write(data, size) != size) {
            setError(
                QStringLiteral("cannot store %1: %2").arg(m_out.fileName(), m_out.errorString()));
        }
        m_fileBytes += size;
        break;
    case Part::ignored:
        break;
    }
}

// Only the routing is reset. The output file stays open until finish commits or discards it.
void MultipartReceiver::endPart() {
    m_part = Part::ignored;
}

// Cancelling the write here means a later commit cannot keep partial data.
void MultipartReceiver::setError(const QString& message) {
    if (m_state == State::error) {
        return;
    }
    m_state = State::error;
    m_error = message;
    m_pending.clear();
    if (m_out.isOpen()) {
        m_out.cancelWriting();
    }
}

// The checks run in order: an earlier error, a body without its closing boundary, the two required
// parts, the size text, the size match, and then the commit. On failure only outcome.error is set.
MultipartReceiver::Outcome MultipartReceiver::finish() {
    Outcome outcome;
    auto failed = [&](const QString& message) {
        setError(message);
        outcome.error = m_error;
        if (m_out.isOpen()) {
            m_out.cancelWriting();
            m_out.commit(); // with writing cancelled this only removes the temporary file
        }
        return outcome;
    };
    if (m_state == State::error) {
        return failed(m_error);
    }
    if (m_state != State::done) {
        return failed(QStringLiteral("multipart body ended before its closing boundary"));
    }
    if (!m_sawSize) {
        return failed(QStringLiteral("missing part file_size"));
    }
    if (!m_sawFile) {
        return failed(QStringLiteral("missing part file"));
    }
    // Overflow makes ok false. The extra digit check then rejects anything besides plain ASCII
    // digits, such as a sign or spaces, so "1048576" passes while "+12" does not.
    bool ok = false;
    const qint64 declared = m_sizeText.toLongLong(&ok);
    const bool digits =
        !m_sizeText.isEmpty() && std::all_of(m_sizeText.begin(), m_sizeText.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
    if (!ok || !digits) {
        return failed(QStringLiteral("file_size is not a byte count: \"%1\"")
                          .arg(QString::fromUtf8(m_sizeText.left(sizeFieldLimit))));
    }
    // The declared size must equal the bytes partData counted for the file part.
    if (declared != m_fileBytes) {
        return failed(QStringLiteral("file_size says %1 bytes but %2 arrived")
                          .arg(declared)
                          .arg(m_fileBytes));
    }
    if (!m_out.commit()) {
        return failed(
            QStringLiteral("cannot store %1: %2").arg(m_out.fileName(), m_out.errorString()));
    }
    outcome.fileName = m_fileName;
    outcome.storedPath = m_out.fileName();
    // The stored size is read back from disk after the commit.
    outcome.storedSize = QFileInfo(outcome.storedPath).size();
    return outcome;
}
