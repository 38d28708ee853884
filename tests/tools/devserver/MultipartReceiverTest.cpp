/*
 * Tests MultipartReceiver by cutting multipart bodies from TestHttpClient into write() calls, then
 * calling finish() once and checking the returned outcome against the files that remain in a
 * temporary directory. feedPieces drives one receiver per body, and feed splits a body into
 * fixed-size pieces for it. Each receiver stores its file under a name built by a callback that
 * prefixes "stored-", so every test can predict exactly which file should remain. Refused bodies
 * must report an error and leave the directory empty whatever the chunking.
 */
#include "MultipartReceiver.h"

#include "TestHttpClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QByteArray boundary = "Boundary-0F4C2A10-6C6B-4C53-9E0B-1A2B3C4D5E6F";

// A file that cannot be opened yields a marker instead of an empty array, so a missing file never
// matches empty expected content.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Holds the directory listing taken after finish(), so a test can see whether a kept or discarded
// file remains.
struct Fed {
    MultipartReceiver::Outcome outcome;
    QStringList filesLeft;
};

// Feeds each piece in one write and finishes.
Fed feedPieces(const QTemporaryDir& dir, const QList<QByteArray>& pieces) {
    // The callback maps the uploaded name to "stored-<name>" inside dir; the tests compare
    // filesLeft against that exact name.
    MultipartReceiver receiver(
        boundary, [&](const QString& name) { return QDir(dir.path()).filePath("stored-" + name); });
    for (const QByteArray& piece : pieces) {
        receiver.write(piece.constData(), piece.size());
    }
    Fed fed{receiver.finish(), {}};
    // Hidden is included so that a leftover dot-named temporary file still counts as a file left
    // behind.
    fed.filesLeft = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    return fed;
}

// Feeds `body` in pieces of `step` bytes and finishes.
Fed feed(const QTemporaryDir& dir, const QByteArray& body, qsizetype step) {
    QList<QByteArray> pieces;
    // For example, a 10-byte body with step 4 gives pieces of 4, 4 and 2 bytes, because mid()
    // stops at the end.
    for (qsizetype at = 0; at < body.size(); at += step) {
        pieces.append(body.mid(at, step));
    }
    return feedPieces(dir, pieces);
}

} // namespace

// Content that looks like the start of a delimiter must survive every way the
// stream can be cut, including a cut inside the lookalike.
TEST(MultipartReceiver, StoresTheFilePartByteExactWhateverTheChunking) {
    // Holds a full delimiter line with its last boundary character replaced by X, and a short
    // "--Boundary-" prefix, neither of which may end the part.
    QByteArray content =
        "start\r\n--" + boundary.left(boundary.size() - 1) + "X\r\n--Boundary-\r\n\r\n";
    for (int i = 0; i < 3000; ++i) {
        // i * 7 % 256 takes every byte value over the 3000 bytes, including CR, LF, '-' and NUL.
        content += char(i * 7 % 256);
    }
    content += "\r\n--"; // ends right where a delimiter would begin
    const QByteArray body = TestHttpClient::multipartBody(boundary, "output.mov", content);
    // Steps 1 and 2 cut inside every delimiter and lookalike, and body.size() sends the whole body
    // in one write.
    for (qsizetype step :
         {qsizetype(1), qsizetype(2), qsizetype(5), qsizetype(49), qsizetype(1024), body.size()}) {
        SCOPED_TRACE(step);
        QTemporaryDir dir;
        const Fed fed = feed(dir, body, step);
        ASSERT_EQ(fed.outcome.error, QString());
        EXPECT_EQ(fed.outcome.fileName, "output.mov");
        EXPECT_EQ(fed.outcome.storedSize, content.size());
        EXPECT_EQ(readAll(fed.outcome.storedPath), content);
        // Exactly one stored file shows that no temporary copy is left next to it.
        EXPECT_EQ(fed.filesLeft, QStringList{"stored-output.mov"});
    }
}

TEST(MultipartReceiver, ToleratesPreambleEpilogueAndExtraFields) {
    const QByteArray body =
        "preamble text\r\n" + TestHttpClient::multipartHead(boundary, "a.jpg", 3) + "abc" +
        "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello" +
        TestHttpClient::multipartTail(boundary) + "epilogue";
    QTemporaryDir dir;
    // A step of 3 also cuts the preamble, the headers and the closing delimiter at odd places.
    const Fed fed = feed(dir, body, 3);
    ASSERT_EQ(fed.outcome.error, QString());
    EXPECT_EQ(readAll(fed.outcome.storedPath), "abc");
}

TEST(MultipartReceiver, RefusesBadBodiesAndLeavesNoFileBehind) {
    const QByteArray good = TestHttpClient::multipartBody(boundary, "out.mp4", "12345");
    // Declares file_size but has no file part.
    const QByteArray sizeOnly = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file_size\"\r\n\r\n5" +
                                TestHttpClient::multipartTail(boundary);
    // Has the file part but no file_size part.
    const QByteArray fileOnly =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"out.mp4\"\r\n\r\n12345" +
        TestHttpClient::multipartTail(boundary);
    struct Case {
        const char* name;
        QByteArray body;
        const char* errorContains;
    };
    const QList<Case> cases = {
        {"declared size larger",
         TestHttpClient::multipartHead(boundary, "out.mp4", 6) + "12345" +
             TestHttpClient::multipartTail(boundary),
         "file_size says 6 bytes but 5 arrived"},
        {"declared size smaller",
         TestHttpClient::multipartHead(boundary, "out.mp4", 0) + "12345" +
             TestHttpClient::multipartTail(boundary),
         "file_size says 0 bytes but 5 arrived"},
        {"size not a number",
         TestHttpClient::multipartHead(boundary, "out.mp4", 5).replace("\r\n5\r\n", "\r\n5x\r\n") +
             "12345" + TestHttpClient::multipartTail(boundary),
         "file_size is not a byte count"},
        {"truncated before the closing boundary", good.left(good.size() - 10),
         "before its closing boundary"},
        {"no file part", sizeOnly, "missing part file"},
        {"no file_size part", fileOnly, "missing part file_size"},
        {"file name that is only a folder", TestHttpClient::multipartBody(boundary, "../", "12345"),
         "no usable filename"},
        {"wrong boundary", TestHttpClient::multipartBody("Boundary-other", "out.mp4", "12345"),
         "before its closing boundary"},
        // Its content looks like a header block; it must not be read as one.
        {"part without header lines",
         TestHttpClient::multipartHead(boundary, "out.mp4", 5) + "12345\r\n--" + boundary +
             "\r\n\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello" +
             TestHttpClient::multipartTail(boundary),
         "part without Content-Disposition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared by the cuts: each one must leave it empty. On tmpfs where there is one:
        // every refused upload syncs its discarded temporary file, thousands of times here.
        QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                              ? QStringLiteral("/dev/shm/kw-multipart-XXXXXX")
                              : QDir::temp().filePath(QStringLiteral("kw-multipart-XXXXXX")));
        ASSERT_TRUE(dir.isValid());
        // Whole (at 0), then cut in two at every byte: the verdict must not depend on the cut.
        for (qsizetype at = 0; at < c.body.size(); ++at) {
            SCOPED_TRACE(at);
            const Fed fed = at == 0 ? feedPieces(dir, {c.body})
                                    : feedPieces(dir, {c.body.left(at), c.body.mid(at)});
            // Both conditions must hold, and because the directory is shared across cuts, a file
            // left by one cut would also fail every later cut.
            const bool refused = fed.outcome.error.contains(QLatin1String(c.errorContains)) &&
                                 fed.filesLeft.isEmpty();
            EXPECT_TRUE(refused) << "error: " << fed.outcome.error.toStdString()
                                 << "; files left: " << fed.filesLeft.join(", ").toStdString();
            if (!refused) {
                break; // one report per case is enough
            }
        }
    }
}

TEST(MultipartReceiver, KeepsOnlyTheLastPathComponentOfTheUploadedName) {
    QTemporaryDir dir;
    // Both "/" and "\\" count as separators here, so only "preview.mp4" is kept from the uploaded
    // name.
    const Fed fed =
        feed(dir, TestHttpClient::multipartBody(boundary, "../../etc\\evil/preview.mp4", "x"), 64);
    ASSERT_EQ(fed.outcome.error, QString());
    EXPECT_EQ(fed.outcome.fileName, "preview.mp4");
    EXPECT_EQ(fed.filesLeft, QStringList{"stored-preview.mp4"});
}

TEST(MultipartReceiver, ReadsTheBoundaryFromTheContentType) {
    EXPECT_EQ(
        MultipartReceiver::boundaryFromContentType("multipart/form-data; boundary=" + boundary),
        boundary);
    // The media type matches regardless of case, other parameters are skipped, and a quoted
    // boundary keeps its ";".
    EXPECT_EQ(MultipartReceiver::boundaryFromContentType(
                  "Multipart/Form-Data; charset=x; boundary=\"a;b\""),
              "a;b");
    // A type that is not multipart, or one with no boundary parameter, yields no boundary.
    EXPECT_FALSE(MultipartReceiver::boundaryFromContentType("application/json"));
    EXPECT_FALSE(MultipartReceiver::boundaryFromContentType("multipart/form-data"));
    // A 71-character boundary is refused.
    EXPECT_FALSE(MultipartReceiver::boundaryFromContentType("multipart/form-data; boundary=" +
                                                            QByteArray(71, 'a')));
}
