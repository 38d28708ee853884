// The real application in a desktop session of its own (Xvfb, trayer, dunst, a
// keyring), polling a loopback server that hands it one job it cannot process.
// Skipped, with the reason, where such a session cannot be started.
#include "DesktopSession.h"
#include "QtPrinters.h"
#include "RawHttpServer.h"
#include "RunTask.h"
#include "config/KeychainTokenStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpSocket>
#include <gtest/gtest.h>

TEST(DesktopSmoke, TrayIconAppearsAndAFailingJobRaisesOneReadableNotification) {
    const QStringList missing = kwtest::DesktopSession::missingPrograms();
    if (!missing.isEmpty()) {
        GTEST_SKIP() << "no desktop session here, missing: " << missing.join(", ").toStdString();
    }
    kwtest::DesktopSession session;
    const QString why = session.start();
    if (!why.isEmpty()) {
        GTEST_SKIP() << "no desktop session here: " << why.toStdString();
    }

    RawHttpServer server;
    int claims = 0;
    QStringList failures;
    server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.target == "/api/workers/claim-job/") {
            RawHttpServer::respond(socket, 200,
                                   ++claims == 1
                                       ? R"({"claimed":true,"job_id":"smoke-1",)"
                                         R"("job_type":"preview","file_name":"broken.mov"})"
                                       : R"({"claimed":false})");
        } else if (request.target.endsWith("/download/")) {
            RawHttpServer::respond(socket, 200, "this is not a video file");
        } else {
            if (request.target.endsWith("/fail/")) {
                failures << QJsonDocument::fromJson(request.body)
                                .object()
                                .value("error_message")
                                .toString();
            }
            RawHttpServer::respond(socket, 200, "{}");
        }
    });

    // Configured as after onboarding: the settings file and the token in the keyring.
    {
        QSettings preferences(session.filePath("config/KestrelWorker/KestrelWorker.conf"),
                              QSettings::NativeFormat);
        preferences.setValue("serverURL", server.baseURL().toString());
        preferences.setValue("workerName", "smoke");
        preferences.setValue("pollInterval", 1);
        preferences.setValue("maxConcurrency", 1);
        preferences.setValue("autoStartPollingOnLaunch", true);
        preferences.setValue("scratchDirectory", session.filePath("scratch"));
        preferences.setValue("minimumFreeScratchMB", 0);
    }
    // This process's keyring client talks to the session's bus from here on.
    qputenv("DBUS_SESSION_BUS_ADDRESS", session.busAddress().toUtf8());
    KeychainTokenStore tokens;
    kwtest::runTask(tokens.saveToken("smoke-token"));

    QProcess* app = session.launch(QStringLiteral(KW_BIN_DIR "/kestrel-worker"), {});
    ASSERT_EQ(app->state(), QProcess::Running);

    // The tray icon: a small window of the application inside trayer's panel.
    const QRegularExpression trayIcon(
        QStringLiteral(R"(\("panel" "trayer"\)[^\n]*\n(?:[^\n]*\n)*?\s+0x[0-9a-f]+ "[^"]*": )"
                       R"(\("kestrel-worker" "[^"]*"\)\s+(\d+)x(\d+))"));
    QString tree;
    const bool iconShown = kwtest::waitUntil(
        [&] {
            tree = session.windowTree();
            const QRegularExpressionMatch match = trayIcon.match(tree);
            return match.hasMatch() && match.captured(1).toInt() <= 64;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(iconShown) << tree.toStdString();

    ASSERT_TRUE(kwtest::waitUntil([&] { return !failures.isEmpty(); }, std::chrono::seconds(60)))
        << "stderr: " << app->readAllStandardError().toStdString();
    ASSERT_TRUE(kwtest::waitUntil([&] { return !session.notifications().isEmpty(); },
                                  std::chrono::seconds(30)));
    // The server heard the whole of ffmpeg's tail; the operator one line.
    EXPECT_TRUE(failures.first().contains('\n'));
    EXPECT_EQ(
        session.notifications(),
        QStringList{
            "Job failed|Job smoke-1: ffmpeg exited 1: Invalid data found when processing input"});
    EXPECT_EQ(failures.size(), 1);

    // The server keeps answering while the application quits: SIGTERM waits for
    // the answer to a claim on the wire.
    app->terminate();
    EXPECT_TRUE(kwtest::waitUntil([&] { return app->state() == QProcess::NotRunning; }));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
}

namespace {

// A server that hands out no job: the application polls and waits.
void answerNoJobs(RawHttpServer& server) {
    server.setHandler([](const RecordedRequest& request, QTcpSocket* socket) {
        RawHttpServer::respond(socket, 200,
                               request.target == "/api/workers/claim-job/" ? R"({"claimed":false})"
                                                                           : "{}");
    });
}

// Configured as after onboarding: the settings file and the token in the keyring.
void configure(kwtest::DesktopSession& session, const QUrl& server) {
    QSettings preferences(session.filePath("config/KestrelWorker/KestrelWorker.conf"),
                          QSettings::NativeFormat);
    preferences.setValue("serverURL", server.toString());
    preferences.setValue("workerName", "smoke");
    preferences.setValue("pollInterval", 1);
    preferences.setValue("autoStartPollingOnLaunch", true);
    preferences.setValue("scratchDirectory", session.filePath("scratch"));
    preferences.setValue("minimumFreeScratchMB", 0);
    preferences.sync();
    // The keyring client (libsecret over GDBus) ends this process when its
    // session bus goes: one test per process, as ctest runs them.
    qputenv("DBUS_SESSION_BUS_ADDRESS", session.busAddress().toUtf8());
    KeychainTokenStore tokens;
    kwtest::runTask(tokens.saveToken("smoke-token"));
}

// The shown windows whose title is exactly `title`.
QStringList shownWindows(kwtest::DesktopSession& session, const QString& title) {
    return session.run("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"})
        .split('\n', Qt::SkipEmptyParts);
}

bool waitForWindows(kwtest::DesktopSession& session, const QString& title, int count) {
    return kwtest::waitUntil([&] { return shownWindows(session, title).size() == count; },
                             std::chrono::seconds(30));
}

// Keys typed into the window `id`, made active first as a person's click would.
void typeInto(kwtest::DesktopSession& session, const QString& id, const QString& keys) {
    session.run("xdotool", {"windowactivate", "--sync", id});
    session.run("xdotool", {"key", "--clearmodifiers", keys});
}

} // namespace

// A desktop without a tray: closing the window asks, Keep Running hides it
// and says how to get it back, a second launch brings it back, the keyboard
// reaches Settings and back, and quitting keeps the window's place.
TEST(DesktopSmoke, WithoutATrayTheWindowAsksAndComesBack) {
    const QStringList missing = kwtest::DesktopSession::missingPrograms({"openbox", "xdotool"});
    if (!missing.isEmpty()) {
        GTEST_SKIP() << "no desktop session here, missing: " << missing.join(", ").toStdString();
    }
    kwtest::DesktopSession session;
    const QString why = session.start(/*withTray=*/false);
    if (!why.isEmpty()) {
        GTEST_SKIP() << "no desktop session here: " << why.toStdString();
    }
    RawHttpServer server;
    answerNoJobs(server);
    configure(session, server.baseURL());
    const QString main = QStringLiteral("Kestrel Worker");
    const QString settings = QStringLiteral("Kestrel Worker Settings");

    QProcess* app = session.launch(QStringLiteral(KW_BIN_DIR "/kestrel-worker"), {});
    ASSERT_TRUE(waitForWindows(session, main, 1)) << app->readAllStandardError().toStdString();
    const QString window = shownWindows(session, main).value(0);

    // Settings with the keyboard, and away again with Escape.
    typeInto(session, window, "ctrl+comma");
    ASSERT_TRUE(waitForWindows(session, settings, 1));
    typeInto(session, shownWindows(session, settings).value(0), "Escape");
    ASSERT_TRUE(waitForWindows(session, settings, 0));

    // Closing asks (the question shares the window's title); Return keeps it
    // running, out of sight, and a notification says how to get it back.
    typeInto(session, window, "alt+F4");
    ASSERT_TRUE(waitForWindows(session, main, 2)) << "closed without asking";
    session.run("xdotool", {"key", "Return"});
    ASSERT_TRUE(waitForWindows(session, main, 0));
    EXPECT_EQ(app->state(), QProcess::Running);
    ASSERT_TRUE(kwtest::waitUntil([&] { return !session.notifications().isEmpty(); },
                                  std::chrono::seconds(30)));
    EXPECT_TRUE(session.notifications().first().startsWith("Kestrel Worker is still working|"))
        << session.notifications().join("\n").toStdString();

    // A second launch brings the window back and leaves.
    QProcess* second = session.launch(QStringLiteral(KW_BIN_DIR "/kestrel-worker"), {});
    EXPECT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitCode(), 0);
    ASSERT_TRUE(waitForWindows(session, main, 1));

    // Remembered: the window closes at once; Ctrl+0 from Settings reopens it.
    typeInto(session, shownWindows(session, main).value(0), "ctrl+comma");
    ASSERT_TRUE(waitForWindows(session, settings, 1));
    typeInto(session, shownWindows(session, main).value(0), "alt+F4");
    ASSERT_TRUE(waitForWindows(session, main, 0));
    typeInto(session, shownWindows(session, settings).value(0), "ctrl+0");
    ASSERT_TRUE(waitForWindows(session, main, 1));

    // Quitting with the window open keeps the size it had then (closing it
    // earlier saved the size it had before) for the next run.
    const QString shown = shownWindows(session, main).value(0);
    session.run("xdotool", {"windowsize", "--sync", shown, "900", "640"});
    ASSERT_TRUE(kwtest::waitUntil([&] {
        return session.run("xdotool", {"getwindowgeometry", shown}).contains("900x640");
    }));
    app->terminate();
    EXPECT_TRUE(kwtest::waitUntil([&] { return app->state() == QProcess::NotRunning; }));
    QSettings saved(session.filePath("config/KestrelWorker/KestrelWorker.conf"),
                    QSettings::NativeFormat);
    EXPECT_EQ(saved.value("mainWindow/closeWithoutTray").toString(), "keepRunning");
    QProcess* again = session.launch(QStringLiteral(KW_BIN_DIR "/kestrel-worker"), {});
    ASSERT_TRUE(waitForWindows(session, main, 1)) << again->readAllStandardError().toStdString();
    const QString geometry =
        session.run("xdotool", {"getwindowgeometry", shownWindows(session, main).value(0)});
    EXPECT_TRUE(geometry.contains("900x640")) << geometry.toStdString();
    again->terminate();
    EXPECT_TRUE(kwtest::waitUntil([&] { return again->state() == QProcess::NotRunning; }));
}

// What a screen reader hears over AT-SPI: names a person would say, windows
// announced as windows. Skipped where AT-SPI cannot be had.
TEST(DesktopSmoke, AssistiveTechnologyHearsNamesNotIdentifiers) {
    const QStringList missing =
        kwtest::DesktopSession::missingPrograms({"openbox", "xdotool", "python3"});
    if (!missing.isEmpty()) {
        GTEST_SKIP() << "no desktop session here, missing: " << missing.join(", ").toStdString();
    }
    QProcess probe;
    probe.start("/usr/bin/python3", {"-c", "import pyatspi"});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) {
        GTEST_SKIP() << "no AT-SPI client here: python3-pyatspi is not installed";
    }
    // With a window manager, so the keyboard can reach Settings.
    kwtest::DesktopSession session;
    const QString why = session.start(/*withTray=*/false);
    if (!why.isEmpty()) {
        GTEST_SKIP() << "no desktop session here: " << why.toStdString();
    }
    RawHttpServer server;
    answerNoJobs(server);
    configure(session, server.baseURL());
    session.setVariable("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QProcess* app = session.launch(QStringLiteral(KW_BIN_DIR "/kestrel-worker"), {});
    ASSERT_TRUE(waitForWindows(session, "Kestrel Worker", 1))
        << app->readAllStandardError().toStdString();
    typeInto(session, shownWindows(session, "Kestrel Worker").value(0), "ctrl+comma");
    ASSERT_TRUE(waitForWindows(session, "Kestrel Worker Settings", 1));

    const QString tree =
        session.run("/usr/bin/python3",
                    {QStringLiteral(KW_SOURCE_DIR "/tests/KestrelWorker/smoke/atspi_tree.py"),
                     "Kestrel Worker", "kestrel-worker"},
                    60000);
    ASSERT_FALSE(tree.isEmpty()) << session.lastError().toStdString();
    QStringList roles;
    const QRegularExpression identifier(QStringLiteral(R"(^[a-z]+(\.[A-Za-z]+)+$)"));
    for (const QString& line : tree.split('\n')) {
        const QStringList fields = line.split('\t');
        const QString role = fields.value(0);
        const QString name = fields.value(1);
        roles << role + ": " + name;
        EXPECT_FALSE(identifier.match(name).hasMatch()) << line.toStdString();
    }
    EXPECT_TRUE(roles.contains("list: Sections")) << tree.toStdString();
    EXPECT_TRUE(roles.contains("frame: Kestrel Worker Settings")) << tree.toStdString();
    EXPECT_FALSE(roles.contains("filler: Kestrel Worker Settings")) << tree.toStdString();
    app->terminate();
    EXPECT_TRUE(kwtest::waitUntil([&] { return app->state() == QProcess::NotRunning; }));
}
