/*
 * Starts the headless worker once Qt's event loop is running, turns its launch status into the
 * process exit code, and gives outstanding transfers up to five seconds to finish before
 * returning.
 */
#include "HeadlessWorker.h"
#include "api/CurlExchange.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrel-workerd"));
    auto launch = []() -> QCoro::Task<void> {
        int status = 1;
        try {
            status = co_await HeadlessWorker::launch(QCoreApplication::arguments());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Failed to start: %s\n", error.what());
        }
        // A negative status leaves the event loop running. A start-up exception exits with 1.
        if (status >= 0) {
            QCoreApplication::exit(status);
        }
    };
    QTimer::singleShot(0, &app, [&] { launch(); });
    const int status = app.exec();
    // A transfer whose job was cut by the exit may still be cleaning up.
    CurlExchange::stopAll(std::chrono::seconds(5));
    return status;
}
