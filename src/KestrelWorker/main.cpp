#include "api/CurlExchange.h"
#include "app/KestrelWorkerApp.h"
#include "app/LaunchOptions.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QStringList arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.append(QString::fromLocal8Bit(argv[index]));
    }
    // Answered before QApplication, which would need a display.
    const LaunchOptions options = LaunchOptions::parse(arguments);
    if (options.help || options.version) {
        const QString text =
            options.help ? LaunchOptions::usage() : LaunchOptions::versionLine() + u'\n';
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrel Worker"));
    QApplication::setApplicationVersion(QStringLiteral(KW_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.talmark.KestrelWorker"));
    // The agent lives in the tray: closing its windows never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    KestrelWorkerApp worker;
    auto launch = [&worker]() -> QCoro::Task<void> {
        std::optional<int> status = 1;
        try {
            status = co_await worker.launch();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Failed to start: %s\n", error.what());
        }
        if (status) {
            QCoreApplication::exit(*status);
        }
    };
    QTimer::singleShot(0, &app, [&] { launch(); });
    const int status = app.exec();
    // A transfer whose job was cut by the exit may still be cleaning up.
    CurlExchange::stopAll(std::chrono::seconds(5));
    return status;
}
