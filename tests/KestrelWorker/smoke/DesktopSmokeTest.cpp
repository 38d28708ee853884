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
