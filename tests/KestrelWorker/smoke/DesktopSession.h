#pragma once

#include "RunTask.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace kwtest {

// A desktop session of the test's own: an X server (Xvfb), a tray host
// (trayer) or, for a desktop without a tray, a window manager (openbox), a
// session bus with an unlocked keyring and a notification daemon (dunst) that
// writes every notification it shows to a file. Everything it starts it stops
// again, by process.
class DesktopSession {
public:
    // The programs the session needs that are not on this machine; empty when
    // all are there.
    static QStringList missingPrograms(QStringList more = {}) {
        QStringList missing;
        more << QStringList{"Xvfb",    "trayer", "dunst", "dbus-daemon", "gnome-keyring-daemon",
                            "xwininfo"};
        for (const QString& program : std::as_const(more)) {
            if (QStandardPaths::findExecutable(program).isEmpty()) {
                missing << program;
            }
        }
        return missing;
    }

    ~DesktopSession() {
        // Last started, first stopped.
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
            (*it)->terminate();
            if (!(*it)->waitForFinished(5000)) {
                (*it)->kill();
                (*it)->waitForFinished();
            }
        }
    }

    // Why the session could not start; empty once it runs. Without a tray the
    // session has a window manager instead, so windows can be closed.
    QString start(bool withTray = true) {
        if (!m_home.isValid()) {
            return QStringLiteral("no temporary folder");
        }
        for (const char* folder : {"config", "data", "state", "cache", "runtime"}) {
            QDir().mkpath(m_home.filePath(QString::fromLatin1(folder)));
        }
        QFile::setPermissions(m_home.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("HOME", m_home.path());
        m_environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
        m_environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
        m_environment.insert("XDG_STATE_HOME", m_home.filePath("state"));
        m_environment.insert("XDG_CACHE_HOME", m_home.filePath("cache"));
        m_environment.insert("XDG_RUNTIME_DIR", m_home.filePath("runtime"));
        m_environment.insert("QT_QPA_PLATFORM", "xcb"); // the real window system, not offscreen

        QProcess* x =
            launch("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        if (!x->waitForReadyRead(20000)) {
            return QStringLiteral("Xvfb did not start: ") +
                   QString::fromUtf8(x->readAllStandardError());
        }
        m_display = QStringLiteral(":") + QString::fromUtf8(x->readLine()).trimmed();
        m_environment.insert("DISPLAY", m_display);

        QProcess* bus = launch("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!bus->waitForReadyRead(20000)) {
            return QStringLiteral("dbus-daemon did not start");
        }
        m_busAddress = QString::fromUtf8(bus->readLine()).trimmed();
        m_environment.insert("DBUS_SESSION_BUS_ADDRESS", m_busAddress);

        // A non-empty password: an empty one makes the daemon ask through a prompt.
        QProcess* keyring =
            launch("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
        keyring->write("kestrel-test");
        keyring->closeWriteChannel();

        if (withTray) {
            launch("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                              "--height", "32", "--SetDockType", "true"});
        } else {
            launch("openbox", {"--sm-disable"});
        }

        // Every notification shown is appended to a file, one line each.
        m_notifications = m_home.filePath("notifications.txt");
        const QString script = m_home.filePath("notified.sh");
        QFile scriptFile(script);
        scriptFile.open(QIODevice::WriteOnly);
        scriptFile.write("#!/bin/sh\nprintf '%s|%s\\n' \"$2\" \"$3\" >> \"" +
                         m_notifications.toUtf8() + "\"\n");
        scriptFile.close();
        scriptFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString config = m_home.filePath("dunstrc");
        QFile configFile(config);
        configFile.open(QIODevice::WriteOnly);
        configFile.write("[global]\n    monitor = 0\n[everything]\n    summary = \"*\"\n"
                         "    script = " +
                         script.toUtf8() + "\n");
        configFile.close();
        launch("dunst", {"-config", config});

        // Ready when the daemons own their names on the bus.
        const bool ready = waitUntil(
            [&] {
                return hasOwner("org.freedesktop.Notifications") &&
                       hasOwner("org.freedesktop.secrets");
            },
            std::chrono::seconds(30));
        if (!ready) {
            return QStringLiteral("dunst or the keyring did not come up on the session bus");
        }
        return {};
    }

    const QProcessEnvironment& environment() const { return m_environment; }
    // For the processes started from now on.
    void setVariable(const QString& name, const QString& value) {
        m_environment.insert(name, value);
    }
    QString filePath(const QString& name) const { return m_home.filePath(name); }
    const QString& busAddress() const { return m_busAddress; }

    QStringList notifications() const {
        QFile file(m_notifications);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    // `xwininfo -root -tree`, for what is on the screen.
    QString windowTree() {
        QProcess tree;
        tree.setProcessEnvironment(m_environment);
        tree.start("xwininfo", {"-root", "-tree"});
        tree.waitForFinished(10000);
        return QString::fromUtf8(tree.readAllStandardOutput());
    }

    // A short program of the session run to its end (xdotool, python3): its
    // standard output, trimmed.
    QString run(const QString& program, const QStringList& arguments, int timeoutMs = 30000) {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(program, arguments);
        process.waitForFinished(timeoutMs);
        m_lastError = QString::fromUtf8(process.readAllStandardError());
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }
    const QString& lastError() const { return m_lastError; }

    // A process of the session, stopped with it.
    QProcess* launch(const QString& program, const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_environment);
        process->start(program, arguments);
        process->waitForStarted();
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

private:
    bool hasOwner(const QString& name) {
        QProcess ask;
        ask.setProcessEnvironment(m_environment);
        ask.start("dbus-send",
                  {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        ask.waitForFinished(10000);
        return QString::fromUtf8(ask.readAllStandardOutput()).contains("boolean true");
    }

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
    QString m_display;
    QString m_busAddress;
    QString m_notifications;
    QString m_lastError;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

} // namespace kwtest
