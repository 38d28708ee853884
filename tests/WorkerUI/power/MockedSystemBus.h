#pragma once

#include "RunTask.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QUuid>
#include <gtest/gtest.h>

namespace kwtest {

// A D-Bus daemon of the test's own, standing in for the system bus, with
// python3-dbusmock's templates (logind, upower) on it. Each test gets its own
// bus, so tests running side by side never see each other's services.
class MockedSystemBus {
public:
    MockedSystemBus() {
        m_daemon.setProgram(QStringLiteral("dbus-daemon"));
        m_daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                               QStringLiteral("--print-address=1")});
        m_daemon.start();
        if (!m_daemon.waitForStarted() || !m_daemon.waitForReadyRead()) {
            ADD_FAILURE() << "dbus-daemon did not start";
            return;
        }
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        m_name = QStringLiteral("kw-mocked-system-") +
                 QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_connection =
            std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(m_address, m_name));
    }

    ~MockedSystemBus() {
        for (QProcess* mock : m_mocks) {
            mock->kill();
            mock->waitForFinished();
            delete mock;
        }
        m_connection.reset();
        QDBusConnection::disconnectFromBus(m_name);
        m_daemon.kill();
        m_daemon.waitForFinished();
    }

    QDBusConnection& bus() { return *m_connection; }

    // Starts a template ("logind", "upower") and waits until its name is on the
    // bus. python3-dbusmock is a Debian package the tests need
    // (scripts/install-deps.sh).
    bool start(const QString& templateName, const QString& service,
               const QString& parameters = {}) {
        auto* mock = new QProcess();
        m_mocks.append(mock);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        mock->setProcessEnvironment(environment);
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments = {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                                 QStringLiteral("--session"), QStringLiteral("--template"),
                                 templateName};
        if (!parameters.isEmpty()) {
            arguments << QStringLiteral("--parameters") << parameters;
        }
        // Debian's interpreter: the one the package installs into.
        mock->start(QStringLiteral("/usr/bin/python3"), arguments);
        if (!mock->waitForStarted()) {
            return false;
        }
        return waitUntil([&] { return mock->state() == QProcess::Running && hasOwner(service); });
    }

    // A call that waits for its answer without running an event loop meanwhile.
    QDBusMessage call(const QDBusMessage& message) {
        return m_connection->call(message, QDBus::Block);
    }

    bool hasOwner(const QString& service) {
        QDBusMessage question = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
        question << service;
        const QDBusMessage answer = call(question);
        return answer.type() == QDBusMessage::ReplyMessage && answer.arguments().value(0).toBool();
    }

private:
    QProcess m_daemon;
    QString m_address;
    QString m_name;
    std::unique_ptr<QDBusConnection> m_connection;
    QList<QProcess*> m_mocks;
};

} // namespace kwtest
