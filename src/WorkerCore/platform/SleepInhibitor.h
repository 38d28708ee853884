#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

// Keeps the computer awake while jobs are in flight: logind's "idle" inhibitor in
// block mode (no automatic suspend) and its "sleep" one in delay mode (a suspend
// asked for on purpose still happens), each held as an open file descriptor and
// released by closing it.
// The reason counts the jobs ("Transcoding 2 jobs"). Without logind nothing is
// held and the worker runs on as before.
class SleepInhibitor : public QObject {
    Q_OBJECT

public:
    // `bus` is the system bus in the application, a private one in tests.
    explicit SleepInhibitor(QDBusConnection bus, QObject* parent = nullptr);

    // Takes the inhibitor when the first job starts, renews it with the new
    // count while jobs run, and closes it when none is left.
    void setJobsInFlight(qsizetype jobs);
    bool isHeld() const { return m_held.isValid(); }
    // Why the last request was refused (no logind, access denied); empty after
    // a granted one.
    const QString& lastError() const { return m_lastError; }

    // "Transcoding 1 job", "Transcoding 2 jobs".
    static QString reason(qsizetype jobs);

signals:
    void heldChanged(bool held);
    // A request was answered, granted or not (tests wait for this).
    void requestAnswered();

private:
    void request(qsizetype jobs);
    void requestLock(const QString& what, const QString& mode, qsizetype jobs,
                     QDBusUnixFileDescriptor& slot);
    void release();

    QDBusConnection m_bus;
    qsizetype m_jobs = 0;
    // Answers to anything but the latest request are dropped (and so closed).
    quint64 m_generation = 0;
    QDBusUnixFileDescriptor m_held;      // idle, block: what isHeld() reports
    QDBusUnixFileDescriptor m_delayHeld; // sleep, delay
    QString m_lastError;
};
