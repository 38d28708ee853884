// `make screenshots` keeps working: the program renders every picture, at the
// sizes of the windows, and each one the README shows is among them.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ScreenshotsTest, RendersEveryPictureTheReadmeShows) {
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(KW_SCREENSHOTS), {out.path()});
    // A real run of four jobs with ffmpeg: seconds, with room to spare.
    ASSERT_TRUE(program.waitForFinished(240'000)) << program.readAll().toStdString();
    ASSERT_EQ(program.exitCode(), 0) << program.readAll().toStdString();

    const struct {
        const char* name;
        QSize size;
    } pictures[] = {
        {"main-now", {720, 480}},         {"main-history", {720, 480}},
        {"main-log", {720, 480}},         {"job-log-sheet", {700, 480}},
        {"onboarding-1", {560, 420}},     {"onboarding-5", {560, 420}},
        {"settings-general", {560, 460}}, {"settings-updates", {560, 460}},
    };
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.name);
        const QImage image(out.filePath(QString::fromLatin1(picture.name) + ".png"));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), picture.size);
    }

    QFile readme(QStringLiteral(KW_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const QRegularExpression shown(QStringLiteral(R"(docs/screenshots/([\w.-]+\.png))"));
    int count = 0;
    for (const QRegularExpressionMatch& match : shown.globalMatch(text)) {
        ++count;
        EXPECT_TRUE(QFile::exists(out.filePath(match.captured(1))))
            << match.captured(1).toStdString();
    }
    EXPECT_GT(count, 0);
}

} // namespace
