// The desktop entry and the running application agree, so a dock or task bar
// groups the agent's windows under its launcher and shows its icon.
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

namespace {

QString entry(const QString& key) {
    QSettings desktop(QStringLiteral(KW_SOURCE_DIR "/packaging/com.talmark.KestrelWorker.desktop"),
                      QSettings::IniFormat);
    return desktop.value(QStringLiteral("Desktop Entry/") + key).toString();
}

TEST(DesktopEntryTest, StartupWMClassIsTheWindowClassOfTheLaunchedProgram) {
    ASSERT_TRUE(QFile::exists(
        QStringLiteral(KW_SOURCE_DIR "/packaging/com.talmark.KestrelWorker.desktop")));
    // On X11 Qt names a window's class after the program as launched (the
    // instance part of WM_CLASS): the Exec line's program, the built binary.
    const QString program = entry(QStringLiteral("Exec")).section(QLatin1Char(' '), 0, 0);
    EXPECT_EQ(program, QFileInfo(QStringLiteral(KW_BIN_DIR "/kestrel-worker")).fileName());
    EXPECT_EQ(entry(QStringLiteral("StartupWMClass")), QFileInfo(program).fileName());
}

} // namespace
