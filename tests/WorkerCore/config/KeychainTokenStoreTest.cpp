/*
 * Tests for a token store kept in the desktop Secret Service: saving, replacing, deleting and
 * reading back exact UTF-8 bytes. The raw helpers reach the keyring through QtKeychain directly to
 * plant or inspect bytes under the same account the store uses. Each fixture test gets its own
 * service name and removes its entry in `TearDown`. Two cases re-execute this binary as a child,
 * marked by an environment variable, with a D-Bus session the parent controls: one with no Secret
 * Service at all, one with a private keyring that the child locks and unlocks through direct D-Bus
 * calls. The parent judges the child by its exit code and the lines it prints.
 */
#include "config/KeychainTokenStore.h"

#include "RunTask.h"
#include "config/KeychainError.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

// These run against the real Secret Service (gnome-keyring-daemon) that
// scripts/run-tests.sh starts in a private D-Bus session.

namespace {

// The same account name the store uses by default (checked in
// `DefaultServiceIsTheApplicationsOwn`), so the raw helpers touch the store's own entry.
const QString kAccount = QStringLiteral("worker-token");

// Talks to the keyring directly, bypassing the store, to see or plant raw bytes.
QCoro::Task<QByteArray> rawRead(QString service) {
    // The job lives on the coroutine frame, so auto-delete is turned off; otherwise QtKeychain
    // would delete it itself after `finished`.
    QKeychain::ReadPasswordJob job(service);
    job.setAutoDelete(false);
    job.setKey(kAccount);
    // A queued start means `finished` cannot fire before `co_await` below has connected to it.
    QMetaObject::invokeMethod(&job, &QKeychain::Job::start, Qt::QueuedConnection);
    co_await qCoro(&job, &QKeychain::Job::finished);
    // EXPECT rather than ASSERT: the failure is recorded and the coroutine still returns whatever
    // bytes the job holds.
    EXPECT_EQ(job.error(), QKeychain::NoError) << job.errorString().toStdString();
    co_return job.binaryData();
}

// Writes arbitrary bytes, including ones the store itself would never produce, such as invalid
// UTF-8.
QCoro::Task<void> rawWrite(QString service, QByteArray bytes) {
    QKeychain::WritePasswordJob job(service);
    job.setAutoDelete(false);
    job.setKey(kAccount);
    job.setBinaryData(bytes);
    QMetaObject::invokeMethod(&job, &QKeychain::Job::start, Qt::QueuedConnection);
    co_await qCoro(&job, &QKeychain::Job::finished);
    EXPECT_EQ(job.error(), QKeychain::NoError) << job.errorString().toStdString();
}

class KeychainTokenStoreTest : public ::testing::Test {
protected:
    // A service of its own per test, so runs and parallel tests never collide.
    KeychainTokenStoreTest()
        : m_service(QStringLiteral("com.talmark.KestrelWorker.test.") +
                    QUuid::createUuid().toString(QUuid::WithoutBraces))
        , m_store(m_service) {}

    // Removes the test's entry so the shared keyring does not accumulate services; a failure is
    // reported instead of escaping `TearDown`.
    void TearDown() override {
        try {
            kwtest::runTask(m_store.deleteToken());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "cleanup failed: " << error.what();
        }
    }

    // Both helpers run the store's coroutine to completion on the event loop before returning.
    std::optional<QString> read() { return kwtest::runTask(m_store.readToken()); }
    void save(const QString& token) { kwtest::runTask(m_store.saveToken(token)); }

    QString m_service;
    KeychainTokenStore m_store;
};

// Deleting an entry that was never written must not throw, and must not create one either.
TEST_F(KeychainTokenStoreTest, MissingTokenReadsAbsentAndDeletesCleanly) {
    EXPECT_EQ(read(), std::nullopt);
    EXPECT_NO_THROW(kwtest::runTask(m_store.deleteToken()));
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(KeychainTokenStoreTest, SaveCreatesThenReplacesAndDeleteRemoves) {
    save(QStringLiteral("first-token"));
    EXPECT_EQ(read(), QStringLiteral("first-token"));

    save(QStringLiteral("second-token"));
    EXPECT_EQ(read(), QStringLiteral("second-token"));

    kwtest::runTask(m_store.deleteToken());
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(KeychainTokenStoreTest, TokenIsStoredAsItsUtf8BytesUnchanged) {
    // Multi-byte characters, a tab with leading and trailing spaces, and a leading U+FEFF must all
    // survive unchanged: no trimming, no byte-order-mark stripping.
    const QString tokens[] = {
        QStringLiteral("tøken-Ünïcødé-令牌-🔑"),
        QStringLiteral("  padded token\twith tab  "),
        QString(QChar(0xFEFF)) + QStringLiteral("bom-first"),
    };
    for (const QString& token : tokens) {
        SCOPED_TRACE(token.toStdString());
        save(token);
        EXPECT_EQ(read(), token);
        // The keyring holds exactly the UTF-8 encoding, not some other form that merely decodes
        // back to the same string.
        EXPECT_EQ(kwtest::runTask(rawRead(m_service)), token.toUtf8());
    }
}

// An empty token replaces the earlier one and reads back as present but empty, which differs from
// `std::nullopt`.
TEST_F(KeychainTokenStoreTest, EmptyTokenReadsBackEmpty) {
    save(QStringLiteral("something"));
    save(QString());
    const auto token = read();
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(token->isEmpty());
}

TEST_F(KeychainTokenStoreTest, BytesThatAreNotUtf8ReadAsAbsent) {
    // The explicit length keeps all 8 bytes; 0xFF and 0xFE never occur in valid UTF-8, so the
    // store must treat the entry as absent.
    kwtest::runTask(rawWrite(m_service, QByteArray("tok\xff\xfe-en", 8)));
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(KeychainTokenStoreTest, DefaultServiceIsTheApplicationsOwn) {
    const KeychainTokenStore store;
    EXPECT_EQ(store.service(), QStringLiteral("com.talmark.KestrelWorker.workerToken"));
    EXPECT_EQ(store.account(), QStringLiteral("worker-token"));
}

// A session bus of our own with nothing on it: no service directories, so no
// keyring can be activated either.
class BareSessionBus {
public:
    // The config lists no service directories and allows everything, so the bus works but nothing
    // can be activated on it.
    bool start(const QString& configPath) {
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly)) {
            return false;
        }
        config.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                     "<auth>EXTERNAL</auth><policy context=\"default\">"
                     "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
        config.close();
        // `--print-address=1` writes the bus address to stdout, which is read below; `--nofork`
        // keeps the daemon as this `QProcess`'s own child so it can be killed.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (!m_daemon.waitForStarted(10000)) {
            return false;
        }
        // Waits until one full line is buffered or a 10 s wait for output fails; an empty address
        // then makes `start` report failure.
        while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10000)) {
        }
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        return !m_address.isEmpty();
    }

    // Kills the daemon only if it is still running, and waits so it does not outlive the test.
    ~BareSessionBus() {
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.kill();
            m_daemon.waitForFinished(10000);
        }
    }

    const QString& address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// The case runs in two roles. As the parent it re-executes this binary for
// itself alone with a session bus that has no Secret Service (the D-Bus
// connection is made once per process, so that cannot be done in place); as
// the child it talks to QtKeychain over that bus and prints what it saw.
TEST(KeychainWithoutSecretService, EveryOperationFailsSayingNoKeyringIsAvailable) {
    const char* const childMarker = "KW_KEYCHAIN_NO_BUS_CHILD";
    // Child role: only runs when the parent has set the marker and a chosen
    // `DBUS_SESSION_BUS_ADDRESS`.
    if (qEnvironmentVariableIsSet(childMarker)) {
        KeychainTokenStore store(QStringLiteral("com.talmark.KestrelWorker.test.nobus"));
        // Each operation must throw a `KeychainError` of kind `unexpectedStatus` that identifies
        // the Secret Service as missing; its status and description are printed for the parent to
        // check.
        const auto expectFailure = [](auto task, const char* operation) {
            try {
                kwtest::runTask(std::move(task));
                ADD_FAILURE() << operation << " succeeded without a Secret Service";
            } catch (const KeychainError& error) {
                EXPECT_EQ(error.errorCase(), KeychainError::Case::unexpectedStatus);
                EXPECT_TRUE(error.isSecretServiceUnavailable());
                printf("%s status=%d\n%s description=%s\n", operation, error.status(), operation,
                       qPrintable(error.description()));
            }
        };
        expectFailure(store.readToken(), "read");
        expectFailure(store.saveToken(QStringLiteral("t")), "save");
        expectFailure(store.deleteToken(), "delete");
        // Returning ends the child's only test; its failures, if any, show up as a nonzero exit
        // code.
        return;
    }

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    BareSessionBus bareBus;
    ASSERT_TRUE(bareBus.start(dir.filePath(QStringLiteral("bus.conf"))));

    // Two ways to lack a Secret Service: a bus socket that does not exist, and a working bus with
    // nothing on it.
    const QString addresses[] = {
        QStringLiteral("unix:path=/nonexistent/kestrel-test-bus"),
        bareBus.address(),
    };
    for (const QString& address : addresses) {
        SCOPED_TRACE(address.toStdString());
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(childMarker), QStringLiteral("1"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        child.setProcessEnvironment(environment);
        // Merged channels keep gtest's output and the printed lines in one stream, shown whole in
        // the trace.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The filter restricts the child to this test, where the marker sends it down the child
        // branch.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=KeychainWithoutSecretService.*")});
        ASSERT_TRUE(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAll());
        SCOPED_TRACE(output.toStdString());
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        // QtKeychain reports a missing Secret Service as its generic error (7).
        for (const char* operation : {"read", "save", "delete"}) {
            EXPECT_TRUE(
                output.contains(QStringLiteral("%1 status=7").arg(QLatin1String(operation))))
                << operation;
            EXPECT_TRUE(output.contains(
                QStringLiteral("%1 description=No Secret Service (keyring such as GNOME Keyring "
                               "or KWallet) is available on the D-Bus session bus")
                    .arg(QLatin1String(operation))))
                << operation;
        }
    }
}

// The Secret Service of the session bus, spoken to directly.
QDBusMessage callSecretService(const QString& path, const QString& interface, const QString& method,
                               const QVariantList& arguments) {
    // A blocking call on the current session bus; on failure the returned message is an error
    // reply rather than a `ReplyMessage`.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

QDBusMessage callService(const QString& method, const QVariantList& arguments) {
    return callSecretService(QStringLiteral("/org/freedesktop/secrets"),
                             QStringLiteral("org.freedesktop.Secret.Service"), method, arguments);
}

const QString kDefaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");

// Reads the collection's `Locked` property; `std::nullopt` means the call failed, for instance
// when the path no longer resolves to a collection.
std::optional<bool> isLocked(const QString& collection) {
    const QDBusMessage reply = callSecretService(
        collection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        return std::nullopt;
    }
    // Properties.Get wraps the value in a D-Bus variant, which has to be unwrapped before
    // `toBool`.
    return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
}

bool lock(const QString& collection) {
    const QDBusMessage reply =
        callService(QStringLiteral("Lock"),
                    {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(collection)})});
    // A reply alone is not enough: the property is read back to confirm the collection really
    // locked.
    return reply.type() == QDBusMessage::ReplyMessage && isLocked(collection) == true;
}

// The Service interface's Unlock needs a prompt a test cannot answer;
// gnome-keyring's own interface takes the password, as a Secret struct of a
// plain (unencrypted) session.
bool unlock(const QString& collection, const QByteArray& password) {
    // A plain session takes an empty variant as input; its reply carries an output variant and the
    // session path, hence the check for two arguments.
    const QDBusMessage opened =
        callService(QStringLiteral("OpenSession"),
                    {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() != 2) {
        return false;
    }
    QDBusArgument secret;
    // The Secret struct is (session path, parameters, value, content type); a plain session needs
    // no parameters, so they are empty.
    secret.beginStructure();
    secret << qvariant_cast<QDBusObjectPath>(opened.arguments().at(1)) << QByteArray() << password
           << QStringLiteral("text/plain");
    secret.endStructure();
    const QDBusMessage reply = callSecretService(
        QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"),
        {QVariant::fromValue(QDBusObjectPath(collection)), QVariant::fromValue(secret)});
    // Succeeds only when the collection then reads as unlocked.
    return reply.type() == QDBusMessage::ReplyMessage && isLocked(collection) == false;
}

// The case runs in two roles, as the one above. Locking the keyring that every
// other test shares would fail whichever of them runs meanwhile, so the parent
// re-executes this binary for itself alone in a D-Bus session of its own,
// with a gnome-keyring-daemon of its own in a temporary home.
TEST(KeychainLocked, ReadingALockedKeyringFailsInsteadOfFindingNoToken) {
    const char* const childMarker = "KW_KEYCHAIN_LOCKED_CHILD";
    if (qEnvironmentVariableIsSet(childMarker)) {
        KeychainTokenStore store(QStringLiteral("com.talmark.KestrelWorker.test.locked"));
        KeychainTokenStore none(QStringLiteral("com.talmark.KestrelWorker.test.none"));
        // One store holds an entry and the other has none, so the locked reads below cover both a
        // present token and an absent one.
        kwtest::runTask(store.saveToken(QStringLiteral("kept-token")));
        ASSERT_EQ(kwtest::runTask(store.readToken()), QStringLiteral("kept-token"));
        ASSERT_EQ(kwtest::runTask(none.readToken()), std::nullopt);

        ASSERT_TRUE(lock(kDefaultCollection));
        // Neither store may report "no token" while the keyring is locked; both must fail with
        // kind `locked`.
        for (KeychainTokenStore* locked : {&store, &none}) {
            try {
                const auto token = kwtest::runTask(locked->readToken());
                ADD_FAILURE() << "read " << (token ? "a token" : "no token")
                              << " from a locked keyring";
            } catch (const KeychainError& error) {
                EXPECT_EQ(error.errorCase(), KeychainError::Case::locked);
                EXPECT_FALSE(error.isSecretServiceUnavailable());
                printf("locked read: %s\n", qPrintable(error.description()));
            }
        }

        // The password is the one the parent pipes to the daemon when it starts.
        ASSERT_TRUE(unlock(kDefaultCollection, "kestrel-test"));
        EXPECT_EQ(kwtest::runTask(store.readToken()), QStringLiteral("kept-token"));
        EXPECT_EQ(kwtest::runTask(none.readToken()), std::nullopt);
        printf("unlocked read: %s\n",
               qPrintable(kwtest::runTask(store.readToken()).value_or(QStringLiteral("none"))));

        // Without a default collection there is nothing to ask: no entry is
        // no token, as before, even with the keyring locked.
        const QDBusMessage alias = callService(QStringLiteral("ReadAlias"), {"default"});
        // The alias is resolved first so the real collection can still be locked after the alias
        // is removed.
        ASSERT_EQ(alias.type(), QDBusMessage::ReplyMessage);
        const QString login = qvariant_cast<QDBusObjectPath>(alias.arguments().value(0)).path();
        // Pointing `default` at "/" removes the alias, and `isLocked` on the alias path then
        // fails, as asserted next.
        ASSERT_EQ(
            callService(QStringLiteral("SetAlias"),
                        {QStringLiteral("default"), QVariant::fromValue(QDBusObjectPath("/"))})
                .type(),
            QDBusMessage::ReplyMessage);
        ASSERT_EQ(isLocked(kDefaultCollection), std::nullopt);
        ASSERT_TRUE(lock(login));
        const auto token = kwtest::runTask(none.readToken());
        EXPECT_EQ(token, std::nullopt);
        printf("no default collection read: %s\n", qPrintable(token.value_or("none")));
        return;
    }

    // A fresh home and fresh XDG directories give the daemon a keyring of its own, created
    // unlocked with the piped password.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childMarker), QStringLiteral("1"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    // Without these two variables the child could reach the shared daemon and bus instead of the
    // new ones.
    environment.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // `dbus-run-session` starts a private bus; inside it, bash starts the daemon and then replaces
    // itself with this binary, which `-c` passes in as `$0`.
    child.start(QStringLiteral("dbus-run-session"),
                {QStringLiteral("--"), QStringLiteral("bash"), QStringLiteral("-c"),
                 QStringLiteral("echo -n kestrel-test | gnome-keyring-daemon --unlock "
                                "--components=secrets --daemonize >/dev/null && "
                                "exec \"$0\" --gtest_filter=KeychainLocked.*"),
                 QCoreApplication::applicationFilePath()});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    SCOPED_TRACE(output.toStdString());
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    // Exactly two locked reads are expected, one for each store.
    EXPECT_EQ(output.count(QStringLiteral("locked read: Keyring locked\n")), 2);
    EXPECT_TRUE(output.contains(QStringLiteral("unlocked read: kept-token\n")));
    EXPECT_TRUE(output.contains(QStringLiteral("no default collection read: none\n")));
}

} // namespace
