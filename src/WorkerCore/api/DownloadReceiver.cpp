#include "api/DownloadReceiver.h"

#include "api/APIError.h"
#include "api/DiskSpaceError.h"
#include "api/DownloadResume.h"
#include "api/OutgoingRequest.h"
#include "api/ResponseHead.h"
#include "platform/DiskReservations.h"
#include "platform/DiskSpace.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

struct ContentRange {
    qint64 first = 0;
    std::optional<qint64> total;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
std::optional<ContentRange> parseContentRange(const QByteArray& value) {
    static const QRegularExpression form(QStringLiteral(R"(^\s*bytes\s+(\d+)-(\d+)/(\d+|\*)\s*$)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value));
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    ContentRange range;
    range.first = match.captured(1).toLongLong();
    if (match.captured(3) != QLatin1String("*")) {
        range.total = match.captured(3).toLongLong();
    }
    return range;
}

// Refuses a body that would leave less than the reserve free, counting the
// bytes other downloads have booked; `freedByStart` are the bytes of our own
// partial file that this body replaces.
void checkRoom(const QString& destination, qint64 stillToCome, DownloadResume& resume,
               qint64 freedByStart) {
    if (stillToCome <= 0 || (resume.reservations == nullptr && resume.keepFree <= 0)) {
        return;
    }
    const QString folder = QFileInfo(destination).absolutePath();
    const std::optional<qint64> free = DiskSpace::availableBytes(folder);
    if (!free) {
        return; // unknown: the writes say what is wrong
    }
    const qint64 available = *free + freedByStart;
    const QString notEnough =
        QStringLiteral("Not enough disk space: needs %1, %2 free in %3")
            .arg(DiskSpace::formatSize(stillToCome), DiskSpace::formatSize(available), folder);
    if (resume.reservations == nullptr) {
        if (available - stillToCome < resume.keepFree) {
            throw DiskSpaceError(DiskSpaceError::Kind::notEnough, notEnough);
        }
        return;
    }
    const DiskReservations::Decision decision =
        resume.reservations->reserve(&resume, stillToCome, available, resume.keepFree);
    switch (decision.verdict) {
    case DiskReservations::Verdict::fits:
        return;
    case DiskReservations::Verdict::neverFits:
        throw DiskSpaceError(DiskSpaceError::Kind::notEnough, notEnough);
    case DiskReservations::Verdict::waitForOthers:
        throw DiskSpaceError(DiskSpaceError::Kind::waitForOthers,
                             QStringLiteral("Waiting for disk space: needs %1, %2 free in %3, %4 "
                                            "still to come for other jobs")
                                 .arg(DiskSpace::formatSize(stillToCome),
                                      DiskSpace::formatSize(available), folder,
                                      DiskSpace::formatSize(decision.othersOutstanding)));
    }
}

} // namespace

QString DownloadReceiver::incompleteText(qint64 received, qint64 total) {
    return QStringLiteral("download incomplete: received %1 of %2 bytes").arg(received).arg(total);
}

DownloadReceiver::DownloadReceiver(QString destination, DownloadResume* resume)
    : m_destination(std::move(destination))
    , m_resume(resume) {}

DownloadReceiver::~DownloadReceiver() {
    // Whatever this attempt did not write is no longer promised to it.
    if (m_resume != nullptr && m_resume->reservations != nullptr) {
        m_resume->reservations->settle(m_resume);
    }
}

void DownloadReceiver::prepare(OutgoingRequest& request) const {
    // Without a strong validator the server could not tell us the file changed:
    // such a partial file is never continued.
    if (m_resume == nullptr || m_resume->received <= 0 || m_resume->validator.isEmpty()) {
        return;
    }
    request.setRawHeader("Range", "bytes=" + QByteArray::number(m_resume->received) + "-");
    request.setRawHeader("If-Range", m_resume->validator);
}

void DownloadReceiver::forgetProgress() {
    m_resume->received = 0;
    m_resume->validator.clear();
    m_resume->etag.clear();
    m_resume->total.reset();
}

void DownloadReceiver::startOver(const QString& why) {
    const qint64 had = m_resume->received;
    forgetProgress();
    QFile::remove(m_destination + QStringLiteral(".part"));
    throw APIError::transport(TransportError::protocolFailure,
                              QStringLiteral("the server's partial answer (%1) does not continue "
                                             "the %2 bytes already here; starting over")
                                  .arg(why)
                                  .arg(had));
}

bool DownloadReceiver::acceptUnsatisfiable(const ResponseHead& head) {
    if (m_resume == nullptr || m_resume->received <= 0 || m_resume->validator.isEmpty() ||
        !m_resume->total || m_resume->received != *m_resume->total) {
        return false;
    }
    // "bytes */LENGTH": the server's length must be the one the bytes here came with.
    static const QRegularExpression form(QStringLiteral(R"(^\s*bytes\s+\*/(\d+)\s*$)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QByteArray header = head.header("Content-Range");
    if (!header.isEmpty()) {
        const QRegularExpressionMatch match = form.match(QString::fromLatin1(header));
        if (!match.hasMatch() || match.captured(1).toLongLong() != *m_resume->total) {
            return false;
        }
    }
    m_file = std::make_unique<DownloadFile>(m_destination);
    m_file->open(/*append=*/true);
    if (m_file->written() != *m_resume->total) {
        m_file.reset(); // not what was left: a fresh attempt decides
        forgetProgress();
        return false;
    }
    m_total = m_resume->total;
    m_file->commit();
    forgetProgress();
    return true;
}

void DownloadReceiver::open(const ResponseHead& head) {
    const int status = head.status;
    const std::optional<qint64> length = head.contentLength();
    const bool resuming = m_resume != nullptr && m_resume->received > 0;
    if (status == 206 && resuming) {
        // Appended only when the range provably continues the same version of
        // the file; anything else would splice two versions together.
        const QByteArray header = head.header("Content-Range");
        const std::optional<ContentRange> range = parseContentRange(header);
        const QByteArray etag = head.header("ETag");
        if (!range || range->first != m_resume->received) {
            startOver(QStringLiteral("Content-Range \"%1\"").arg(QString::fromLatin1(header)));
        }
        if (m_resume->total && range->total != m_resume->total) {
            startOver(QStringLiteral("total %1, first answer %2")
                          .arg(range->total ? QString::number(*range->total) : QStringLiteral("*"))
                          .arg(*m_resume->total));
        }
        if (!etag.isEmpty() && etag != m_resume->etag) {
            startOver(QStringLiteral("ETag %1, first answer %2")
                          .arg(QString::fromLatin1(etag), QString::fromLatin1(m_resume->etag)));
        }
        m_file = std::make_unique<DownloadFile>(m_destination);
        m_file->open(/*append=*/true);
        if (m_file->written() != range->first) {
            m_file.reset();
            startOver(QStringLiteral("the partial file is not where it was left"));
        }
        if (range->total) {
            m_total = range->total;
        } else if (length) {
            m_total = range->first + *length;
        }
        if (m_total) {
            checkRoom(m_destination, *m_total - range->first, *m_resume, 0);
        }
        return;
    }
    // A whole body (a 200 also answers a resumed request whose file changed).
    // It replaces what an earlier attempt left: those bytes count as free.
    if (m_resume != nullptr && length) {
        const QFileInfo partial(m_destination + QStringLiteral(".part"));
        checkRoom(m_destination, *length, *m_resume, partial.isFile() ? partial.size() : 0);
    }
    m_file = std::make_unique<DownloadFile>(m_destination);
    m_file->open();
    m_total = length;
    if (m_resume != nullptr) {
        m_resume->received = 0;
        // If-Range takes only a strong validator: a weak ETag says "equivalent",
        // not "the same bytes".
        const QByteArray etag = head.header("ETag");
        const bool strong = !etag.isEmpty() && !etag.startsWith("W/");
        m_resume->validator = strong ? etag : head.header("Last-Modified");
        m_resume->etag = etag;
        m_resume->total = length;
    }
}

void DownloadReceiver::receive(const ResponseHead& head, const char* data, qint64 size) {
    if (!m_file) {
        open(head);
    }
    m_file->write(data, size);
    if (m_resume != nullptr && m_resume->reservations != nullptr) {
        m_resume->reservations->wrote(m_resume, size);
    }
}

void DownloadReceiver::finish(const ResponseHead& head) {
    if (!m_file) {
        open(head);
    }
    // The HTTP layer reports a body cut short by a closed connection as a
    // normal end; only the announced length tells.
    if (m_total && m_file->written() != *m_total) {
        keepForResume();
        throw APIError::transport(TransportError::remoteClosed,
                                  incompleteText(m_file->written(), *m_total));
    }
    m_file->commit();
    if (m_resume != nullptr) {
        forgetProgress();
    }
}

void DownloadReceiver::keepForResume() {
    // Bytes that no validator vouches for go with the attempt.
    if (m_resume != nullptr && m_file && m_file->written() > 0 && !m_resume->validator.isEmpty()) {
        m_resume->received = m_file->written();
        m_file->keep();
    }
}
