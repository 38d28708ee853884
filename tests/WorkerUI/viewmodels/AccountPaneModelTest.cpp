/*
 * Tests AccountPaneModel with a real keychain fixture, a settings binding whose save does nothing,
 * and a connection tester that claims through a loopback server. The server accepts only "Worker "
 * followed by acceptedToken, so a test changes that field to make the same stored token be
 * rejected. Masking is checked as a pure function. The replace sheet writes the keyring directly
 * instead of going through the draft. A connection test pairs the stored token with the URL typed
 * into the binding, and a second test started while one runs does not reach the claimer.
 */
#include "settings/AccountPaneModel.h"

#include "RawHttpServer.h"
#include "RunTask.h"
#include "ViewModelFakes.h"
#include "onboarding/APIClientClaimer.h"
#include "settings/SettingsBinding.h"

#include <QTcpSocket>
#include <gtest/gtest.h>

using Result = ConnectionTester::Result;

namespace {

// Eight copies of one character and a space form the prefix that masked puts in front of the
// visible tail.
const QString kBullets = QString(8, QChar(0x2022)) + QLatin1Char(' ');

class AccountPaneTest : public ::testing::Test {
protected:
    AccountPaneTest() {
        // The handler reads acceptedToken on each request, so a change in a test affects the next
        // request.
        server.setHandler([this](const RecordedRequest& request, QTcpSocket* socket) {
            if (request.header("Authorization") == "Worker " + acceptedToken) {
                RawHttpServer::respond(socket, 200, R"({"claimed":false})");
            } else {
                RawHttpServer::respond(socket, 401, "{}");
            }
        });
    }

    // The saved URL is fixed so that a later check can show the draft was left untouched.
    Settings settings() const {
        Settings s;
        s.serverURL = QUrl("https://saved.example.com");
        s.workerID = QUuid::createUuid();
        return s;
    }

    QByteArray acceptedToken = "stored-token-1234";
    RawHttpServer server;
    vmtest::ScopedKeychain keychain;
    SettingsBinding binding{settings(), [](Settings) -> QCoro::Task<void> { co_return; }};
    AccountPaneModel model{binding, keychain.store,
                           ConnectionTester(std::make_shared<APIClientClaimer>())};
};

} // namespace

// masked shows at most the last four characters behind the prefix. "worker-token-9f3e" becomes
// prefix + "9f3e", "abc" keeps all three, and empty stays empty. The last case counts whole
// characters, so its four-character tail is longer than four code units.
TEST(AccountPaneMask, MaskedForms) {
    const struct {
        QString token;
        QString masked;
    } cases[] = {
        {"", ""},
        {"abc", kBullets + "abc"},
        {"abcd", kBullets + "abcd"},
        {"worker-token-9f3e", kBullets + "9f3e"},
        // Whole characters: a flag or a skin-toned emoji is never cut in two.
        {QString::fromUtf8("tok-\U0001F1EB\U0001F1F7x\U0001F44D\U0001F3FDyz"),
         kBullets + QString::fromUtf8("x\U0001F44D\U0001F3FDyz")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.toStdString());
        EXPECT_EQ(AccountPaneModel::masked(c.token), c.masked);
    }
}

TEST_F(AccountPaneTest, TheTokenRowShowsTheStoredTokenMasked) {
    kwtest::runTask(model.loadMaskedToken());
    EXPECT_TRUE(model.maskedToken().isEmpty());
    EXPECT_EQ(model.tokenRowText(), "(none)");

    kwtest::runTask(keychain.store.saveToken("stored-token-1234"));
    kwtest::runTask(model.loadMaskedToken());
    EXPECT_EQ(model.maskedToken(), kBullets + "1234");
    EXPECT_EQ(model.tokenRowText(), kBullets + "1234");
}

TEST_F(AccountPaneTest, ReplacingTheTokenWritesTheKeyringAtOnce) {
    kwtest::runTask(keychain.store.saveToken("old-token-0000"));
    model.setNewToken("left over");
    // beginReplace clears text left from an earlier sheet, so Save starts disabled.
    model.beginReplace();
    EXPECT_TRUE(model.isReplaceSheetShown());
    EXPECT_TRUE(model.newToken().isEmpty());
    EXPECT_FALSE(model.canSaveNewToken());
    model.setNewToken("new-token-9876");
    EXPECT_TRUE(model.canSaveNewToken());

    // Saving writes the keyring and refreshes the mask straight away, without going through the
    // binding's draft.
    kwtest::runTask(model.closeReplaceSheet(model.newToken()));
    EXPECT_FALSE(model.isReplaceSheetShown());
    EXPECT_EQ(kwtest::runTask(keychain.store.readToken()), QString("new-token-9876"));
    EXPECT_EQ(model.maskedToken(), kBullets + "9876");
    EXPECT_EQ(binding.draft().serverURL, QUrl("https://saved.example.com")); // not via the draft

    // Cancel, and Save with nothing typed, leave the keyring alone.
    for (const std::optional<QString>& closing :
         {std::optional<QString>(), std::optional<QString>("")}) {
        model.beginReplace();
        kwtest::runTask(model.closeReplaceSheet(closing));
        EXPECT_FALSE(model.isReplaceSheetShown());
        EXPECT_EQ(kwtest::runTask(keychain.store.readToken()), QString("new-token-9876"));
    }
}

TEST_F(AccountPaneTest, ARefusedReplacementIsNotReported) {
    vmtest::RefusingTokenStore refusing;
    refusing.stored = "still-the-old-1111";
    // The refusing store's save fails. After one attempt the sheet still closes, and the mask
    // keeps showing the old stored token.
    AccountPaneModel pane(binding, refusing,
                          ConnectionTester(std::make_shared<vmtest::FakeClaimer>()));
    pane.beginReplace();
    kwtest::runTask(pane.closeReplaceSheet(QString("rejected-2222")));
    EXPECT_EQ(refusing.saveAttempts, 1);
    EXPECT_FALSE(pane.isReplaceSheetShown());
    EXPECT_EQ(pane.maskedToken(), kBullets + "1111");
}

TEST_F(AccountPaneTest, TestNowUsesTheStoredTokenAndTheTypedURL) {
    kwtest::runTask(keychain.store.saveToken("stored-token-1234"));
    // The General tab's text, not saved; the sheet open with another token.
    binding.setServerURLString(server.baseURL().toString());
    model.beginReplace();
    model.setNewToken("sheet-token");

    // The request uses the stored token and ignores the sheet's text. The URL comes from the
    // binding's unsaved text.
    kwtest::runTask(model.testNow());
    EXPECT_EQ(model.testResult(), Result::ok());
    EXPECT_FALSE(model.isTesting());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Worker stored-token-1234");

    acceptedToken = "something else";
    kwtest::runTask(model.testNow());
    EXPECT_EQ(model.testResult(), Result::tokenRejected());
}

TEST_F(AccountPaneTest, WithNoStoredTokenTheTestSendsAnEmptyOne) {
    binding.setServerURLString(server.baseURL().toString());
    kwtest::runTask(model.testNow());
    EXPECT_EQ(model.testResult(), Result::tokenRejected());
    ASSERT_EQ(server.requests().size(), 1);
    // Trimmed because the empty token leaves only the scheme word, and possibly a trailing space,
    // in the header.
    EXPECT_EQ(server.requests().first().header("Authorization").trimmed(), "Worker");
}

TEST_F(AccountPaneTest, AnUnparsableURLEndsTheTestAndKeepsTheLastResult) {
    kwtest::runTask(keychain.store.saveToken("stored-token-1234"));
    binding.setServerURLString(server.baseURL().toString());
    kwtest::runTask(model.testNow());
    ASSERT_EQ(model.testResult(), Result::ok());

    binding.setServerURLString("not a url");
    int testingChanges = 0;
    QObject::connect(&model, &AccountPaneModel::isTestingChanged, [&] { ++testingChanges; });
    // The URL cannot be parsed, so testing turns on and then off with no request, and the earlier
    // ok result is kept.
    kwtest::runTask(model.testNow());
    EXPECT_EQ(model.testResult(), Result::ok());
    EXPECT_FALSE(model.isTesting());
    EXPECT_EQ(testingChanges, 2); // on, then off at once
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(AccountPaneTest, OneTestAtATime) {
    auto claimer = std::make_shared<vmtest::FakeClaimer>();
    QTimer gate;
    gate.setSingleShot(true);
    claimer->gate = &gate;
    AccountPaneModel pane(binding, keychain.store, ConnectionTester(claimer));
    QCoro::Task<void> first = pane.testNow();
    // The fake claimer holds the first test until the gate timer fires, so testing is still on
    // when the second call arrives.
    ASSERT_TRUE(kwtest::waitUntil([&] { return claimer->calls.size() == 1; }));
    EXPECT_TRUE(pane.isTesting());
    QCoro::Task<void> second = pane.testNow();
    // Starting the single-shot timer with zero delay releases the first test on the next event
    // loop pass. The second call never reached the claimer, so calls stays at one.
    gate.start(0);
    kwtest::runTask(std::move(first));
    kwtest::runTask(std::move(second));
    EXPECT_EQ(claimer->calls.size(), 1);
    EXPECT_FALSE(pane.isTesting());
    EXPECT_EQ(pane.testResult(), Result::ok());
}
