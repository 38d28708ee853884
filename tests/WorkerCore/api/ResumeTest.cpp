// A download cut and tried again while the file on the server may change: the
// bytes kept are continued only when the server proves they belong to the same
// version; otherwise the download starts over. The file is never a splice.
#include "ApiTestFixture.h"
#include "api/APIError.h"
#include "api/DownloadResume.h"

#include <QFile>

namespace {

// Sent back in If-Range when the ETag is weak and cannot serve as the validator.
const QByteArray kLastModified = "Sun, 13 Dec 2026 10:00:00 GMT";

// 3000 bytes in a pattern repeating every 23, offset by the seed, so two seeds give two versions
// of equal length that differ at every byte.
QByteArray version(char seed) {
    QByteArray bytes(3000, '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char(seed + i % 23);
    }
    return bytes;
}

// A complete 200 answer with its exact Content-Length.
QByteArray whole(const QByteArray& body, const QByteArray& extraHeaders) {
    return "HTTP/1.1 200 OK\r\n" + extraHeaders +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Bytes FIRST.. of `body`, claiming `total` as the whole length.
QByteArray part(const QByteArray& body, qint64 first, const QByteArray& total,
                const QByteArray& extraHeaders) {
    // The Content-Range end is always body.size() - 1 while total is passed separately, so a row
    // can announce a length that does not match the body.
    const QByteArray rest = body.mid(first);
    return "HTTP/1.1 206 Partial Content\r\n" + extraHeaders + "Content-Range: bytes " +
           QByteArray::number(first) + "-" + QByteArray::number(body.size() - 1) + "/" + total +
           "\r\nContent-Length: " + QByteArray::number(rest.size()) + "\r\n\r\n" + rest;
}

} // namespace

class ResumeTest : public ApiTestFixture {};

// In every row the first answer promises 3000 bytes, sends 1000 and closes, which is a transport
// error. The loop then retries with the same DownloadResume.
TEST_F(ResumeTest, KeptBytesAreContinuedOnlyForTheSameVersion) {
    const QByteArray v1 = version('a');
    const QByteArray v2 = version('A');
    constexpr qint64 cut = 1000;
    struct Case {
        const char* name;
        QByteArray firstHeaders; // of the answer that is cut
        QByteArray range;        // expected on the second request ("" = none)
        QByteArray ifRange;      // expected on the second request
        QByteArray second;       // the second answer
        QByteArray result;       // the file in the end
    };
    // The second request carries Range only when a strong ETag can go in If-Range, or
    // Last-Modified can when the ETag is weak. Otherwise it asks for the whole file. A 206 with
    // another ETag, total or start is not spliced on; the download ends with v2 whole, from the
    // clean start at most.
    const QList<Case> cases{
        {"strong ETag, same file", "ETag: \"v1\"\r\n", "bytes=1000-", "\"v1\"",
         part(v1, cut, "3000", "ETag: \"v1\"\r\n"), v1},
        {"no validator, file swapped", "", "", "", whole(v2, ""), v2},
        {"weak ETag only, file swapped", "ETag: W/\"v1\"\r\n", "", "", whole(v2, ""), v2},
        {"weak ETag and Last-Modified",
         "ETag: W/\"v1\"\r\nLast-Modified: " + kLastModified + "\r\n", "bytes=1000-", kLastModified,
         part(v1, cut, "3000", "ETag: W/\"v1\"\r\nLast-Modified: " + kLastModified + "\r\n"), v1},
        {"lying 206: another ETag", "ETag: \"v1\"\r\n", "bytes=1000-", "\"v1\"",
         part(v2, cut, "3000", "ETag: \"v2\"\r\n"), v2},
        {"lying 206: another total", "ETag: \"v1\"\r\n", "bytes=1000-", "\"v1\"",
         part(v2 + "xyz", cut, "3003", "ETag: \"v1\"\r\n"), v2},
        {"lying 206: another start", "ETag: \"v1\"\r\n", "bytes=1000-", "\"v1\"",
         part(v2, 900, "3000", "ETag: \"v1\"\r\n"), v2},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QList<RecordedRequest> seen;
        server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
            seen.append(request);
            if (seen.size() == 1) {
                socket->write("HTTP/1.1 200 OK\r\n" + row.firstHeaders + "Content-Length: " +
                              QByteArray::number(v1.size()) + "\r\n\r\n" + v1.left(cut));
                socket->flush();
                socket->disconnectFromHost();
            } else if (seen.size() == 2) {
                socket->write(row.second);
            } else {
                socket->write(whole(row.result, "ETag: \"v3\"\r\n")); // a clean start over
            }
        });
        const QString destination = temp.filePath(QString::fromLatin1(row.name) + ".mov");
        const APIClient api = client();
        DownloadResume resume;
        bool done = false;
        // Three attempts: the cut one, the second answer, and the clean start over if the 206 was
        // refused.
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            try {
                kwtest::runTask(api.downloadSource("j", destination, {}, &resume));
                done = true;
            } catch (const APIError& error) {
                EXPECT_EQ(error.kind(), APIError::Kind::transport)
                    << error.description().toStdString();
            }
        }
        ASSERT_TRUE(done);
        ASSERT_GE(seen.size(), 2);
        EXPECT_EQ(seen[1].header("Range"), row.range);
        EXPECT_EQ(seen[1].header("If-Range"), row.ifRange);
        QFile file(destination);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll() == row.result) << "the file is one version, whole";
        // The .part file holding bytes in progress must be gone after success.
        EXPECT_FALSE(QFile::exists(destination + ".part"));
    }
}

// A 416 to a resume whose partial file already holds the whole announced
// length completes the download; a length that does not check out fails it.
TEST_F(ResumeTest, UnsatisfiableRangeOverACompletePartialFile) {
    const QByteArray v1 = version('a');
    struct Case {
        const char* name;
        QByteArray contentRange;
        bool accepted;
    };
    // The partial file already holds all 3000 bytes and resume says so, so the request asks for
    // "bytes=3000-" and the server answers 416.
    for (const Case& row :
         {Case{"same length", "bytes */3000", true}, Case{"no Content-Range", "", true},
          Case{"other length", "bytes */4000", false}}) {
        SCOPED_TRACE(row.name);
        server.setHandler([&](const RecordedRequest&, QTcpSocket* socket) {
            QList<QPair<QByteArray, QByteArray>> headers;
            if (!row.contentRange.isEmpty()) {
                headers.append({"Content-Range", row.contentRange});
            }
            RawHttpServer::respond(socket, 416, {}, headers);
        });
        const QString destination = temp.filePath(QString::fromLatin1(row.name) + ".mov");
        QFile partial(destination + ".part");
        ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
        partial.write(v1);
        partial.close();
        DownloadResume resume;
        // resume carries what an earlier attempt left behind: byte count, validator, ETag and
        // total length.
        resume.received = v1.size();
        resume.validator = "\"v1\"";
        resume.etag = "\"v1\"";
        resume.total = v1.size();
        const QString failure = failureText(client().downloadSource("j", destination, {}, &resume));
        // When accepted, the partial file becomes the destination whole. When rejected, a 416
        // error with an empty body is reported and no destination file is left.
        if (row.accepted) {
            EXPECT_EQ(failure, "<no error>");
            QFile file(destination);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_TRUE(file.readAll() == v1);
        } else {
            EXPECT_EQ(failure, "Client error 416: ");
            EXPECT_FALSE(QFile::exists(destination));
        }
        EXPECT_EQ(server.requests().last().header("Range"), "bytes=3000-");
    }
}
