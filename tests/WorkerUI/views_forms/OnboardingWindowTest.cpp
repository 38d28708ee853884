/*
 * Drives the onboarding window end to end with simulated mouse and key events, and checks what the
 * operator sees at each step and what reaches the shell. Each test builds an OnboardingRig. Its
 * view model runs real claims against a loopback ClaimServer and stores tokens in a scoped
 * keyring. Its apply callback and the window's finish callback record into events, applied and
 * finishedWith. Widgets are found by object name, and press refuses hidden or disabled buttons, so
 * tests can only take paths an operator could. Asynchronous work is awaited by polling the model's
 * isTesting or the recorded state through kwtest::waitUntil.
 */
#include "views/onboarding/OnboardingWindow.h"

#include "FormsTestSupport.h"
#include "common/ToneColors.h"
#include "onboarding/APIClientClaimer.h"

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <iostream>
#include <stdexcept>

using formstest::find;
using Step = OnboardingViewModel::Step;

namespace {

// A whole onboarding window over a real claim against a loopback server and
// the real keyring; apply and onFinished record what the shell would get.
struct OnboardingRig {
    // Builds the draft the view model starts from, with a fresh UUID for each rig. The finishing
    // test compares the applied settings with this draft after replacing only URL and name, so the
    // poll interval of 42 shows that untouched fields pass through unchanged.
    static Settings makeDraft() {
        Settings settings;
        settings.serverURL = QUrl("https://kestrel.example.com");
        settings.workerName = "draft name";
        settings.workerID = QUuid::createUuid();
        settings.pollInterval = 42;
        return settings;
    }

    QPushButton* button(const char* name) { return find<QPushButton>(window, name); }
    QLineEdit* field(const char* name) { return find<QLineEdit>(window, name); }
    QLabel* label(const char* name) { return find<QLabel>(window, name); }
    // Steps are identified by the object name of the current page of the stacked widget named
    // onboarding.steps, never by index, so page order can change without breaking the tests.
    QWidget* page() { return find<QStackedWidget>(window, "onboarding.steps")->currentWidget(); }
    QString pageName() { return page()->objectName(); }

    // The field is cleared first so each call replaces its text instead of appending. keyClicks
    // sends real key events, so the window's text-change handling runs as it would for the
    // operator.
    void type(const char* name, const QString& text) {
        QLineEdit* edit = field(name);
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    // Presses a button the operator can see and press.
    void press(const char* name) {
        QPushButton* pushed = button(name);
        ASSERT_TRUE(pushed->isVisible()) << name;
        ASSERT_TRUE(pushed->isEnabled()) << name;
        QTest::mouseClick(pushed, Qt::LeftButton);
    }

    // Blocks until the model reports the test finished. Because this asserts, a claim that never
    // returns fails the test instead of leaving it waiting.
    void testConnection() {
        press("onboarding.testConnection");
        ASSERT_TRUE(kwtest::waitUntil([&] { return !viewModel.isTesting(); }));
    }

    // Welcome to the token step with the loopback server's URL.
    void reachTokenStep() {
        press("onboarding.next");
        // The loopback server's base URL is used so that the later connection test reaches the
        // recording server.
        type("onboarding.serverURL", claims.server.baseURL().toString());
        press("onboarding.next");
        ASSERT_EQ(pageName(), "onboarding.step.token");
    }

    // `appended` is typed into the token field after its successful test.
    void reachDoneStep(const QString& token, const QString& name, const QString& appended = {}) {
        reachTokenStep();
        type("onboarding.token", token);
        testConnection();
        // These keys are appended without clearing, after the successful test. The finishing test
        // relies on this to check that the field's final text is what gets stored, not the text
        // that was tested.
        QTest::keyClicks(field("onboarding.token"), appended);
        press("onboarding.next");
        type("onboarding.workerName", name);
        press("onboarding.next");
        ASSERT_EQ(pageName(), "onboarding.step.done");
    }

    // Members are constructed in declaration order. The server, keyring, draft and recording
    // fields must exist before viewModel captures them, and window comes after viewModel, which it
    // is given.
    formstest::ClaimServer claims;
    formstest::ScopedKeychain keychain;
    Settings draft = makeDraft();
    QStringList events;
    QList<Settings> applied;
    // When non-empty, the apply callback throws with this text before recording anything, so a
    // test can make one finish attempt fail and then clear it to let a retry succeed.
    QString applyError;
    // Stays empty until the window's finish callback runs, then holds the operator's choice; tests
    // wait on has_value to know finishing is complete.
    std::optional<bool> finishedWith;
    OnboardingViewModel viewModel{draft, keychain.store,
                                  ConnectionTester(std::make_shared<APIClientClaimer>()),
                                  [this](Settings settings) -> QCoro::Task<void> {
                                      // "apply" is logged before the possible throw, so a failed
                                      // attempt still appears in events; the failure test expects
                                      // "apply", "apply", "finished" for one failure and one
                                      // retry.
                                      events << "apply";
                                      if (!applyError.isEmpty()) {
                                          throw std::runtime_error(applyError.toStdString());
                                      }
                                      applied << settings;
                                      co_return;
                                  }};
    // "finished" is logged here, so an events list of "apply" then "finished" shows that apply
    // completed before the shell was handed the choice.
    OnboardingWindow window{viewModel, [this](bool startPolling) {
                                events << "finished";
                                finishedWith = startPolling;
                            }};
};

} // namespace

// Walks welcome to server URL to token. Back and start polling are hidden on welcome. On the URL
// step the cases show that only http or https with a host passes: a leading space, a missing
// scheme or a missing host fails, while an uppercase scheme or a trailing slash passes. The hint's
// text stays fixed while only its visibility follows validity.
TEST(OnboardingWindow, NextIsEnabledOnlyWhereTheStepAllows) {
    OnboardingRig rig;
    rig.window.show();
    EXPECT_EQ(rig.pageName(), "onboarding.step.welcome");
    EXPECT_FALSE(rig.button("onboarding.back")->isVisible());
    EXPECT_FALSE(rig.button("onboarding.startPolling")->isVisible());
    rig.press("onboarding.next");
    ASSERT_EQ(rig.pageName(), "onboarding.step.serverURL");
    EXPECT_TRUE(rig.button("onboarding.back")->isVisible());

    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {"", false},
        {"kestrel.example.com", false},
        {"ftp://kestrel.example.com", false},
        {"https://", false},
        {" https://kestrel.example.com", false},
        {"http://kestrel.local:8000", true},
        {"HTTPS://kestrel.example.com/", true},
    };
    QPushButton* next = rig.button("onboarding.next");
    QLabel* hint = rig.label("onboarding.serverURLHint");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        rig.type("onboarding.serverURL", c.text);
        // The model holds the raw typed text, leading space included, not a trimmed or parsed URL.
        EXPECT_EQ(rig.viewModel.serverURLString(), c.text);
        EXPECT_EQ(next->isEnabled(), c.valid);
        EXPECT_EQ(hint->isVisible(), !c.valid);
        EXPECT_EQ(hint->text(), "Enter a full URL including https://");
    }
    // Next on a disabled button goes nowhere, not even through the model.
    rig.type("onboarding.serverURL", "https://");
    // This clicks directly instead of through press, which would assert on the disabled button, to
    // show that the disabled state itself stops the step change.
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(rig.pageName(), "onboarding.step.serverURL");

    rig.type("onboarding.serverURL", rig.claims.server.baseURL().toString());
    rig.press("onboarding.next");
    EXPECT_EQ(rig.pageName(), "onboarding.step.token");
    // Arriving at the token step sends nothing to the server; Next stays disabled until a
    // connection test succeeds.
    EXPECT_FALSE(next->isEnabled()); // no successful test yet
    EXPECT_TRUE(rig.claims.server.requests().isEmpty());
}

// Tests a rejected and an accepted token in turn. A 401 shows red text and keeps Next disabled;
// success shows green "Connection OK" and enables it. The server then holds one request per press,
// the second carrying the accepted token. The test goes on through the identity step and back to
// show when the result survives.
TEST(OnboardingWindow, TheConnectionTestClaimsForRealAndShowsItsOutcome) {
    OnboardingRig rig;
    rig.window.show();
    rig.reachTokenStep();
    QPushButton* test = rig.button("onboarding.testConnection");
    QProgressBar* progress = find<QProgressBar>(rig.window, "onboarding.testProgress");
    QLabel* result = rig.label("onboarding.testResult");
    QPushButton* next = rig.button("onboarding.next");
    EXPECT_EQ(rig.field("onboarding.token")->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(test->isEnabled()); // nothing typed
    EXPECT_FALSE(result->isVisible());

    const struct {
        QString token;
        QString text;
        Tone tone;
        bool canAdvance;
    } cases[] = {
        {"wrong-token", "Token rejected (401)", Tone::red, false},
        {"accepted-token-4242", "Connection OK", Tone::green, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.toStdString());
        rig.type("onboarding.token", c.token);
        ASSERT_TRUE(test->isEnabled());
        QTest::mouseClick(test, Qt::LeftButton);
        // The claim is on the wire: the button waits and the indicator turns.
        EXPECT_FALSE(test->isEnabled());
        EXPECT_TRUE(progress->isVisible());
        ASSERT_TRUE(kwtest::waitUntil([&] { return !rig.viewModel.isTesting(); }));
        EXPECT_FALSE(progress->isVisible());
        EXPECT_TRUE(test->isEnabled());
        ASSERT_TRUE(result->isVisible());
        EXPECT_EQ(result->text(), c.text);
        EXPECT_EQ(result->palette().color(QPalette::WindowText),
                  toneColor(c.tone, result->palette()));
        EXPECT_EQ(next->isEnabled(), c.canAdvance);
    }
    const QList<RecordedRequest>& requests = rig.claims.server.requests();
    // Each press of the test button sends exactly one claim, so two cases give two requests, and
    // index 1 is the accepted token's.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "/api/workers/claim-job/");
    EXPECT_EQ(requests[1].header("Authorization"), "Worker accepted-token-4242");

    // The identity step wants a name that is not only spaces.
    rig.press("onboarding.next");
    ASSERT_EQ(rig.pageName(), "onboarding.step.identity");
    // The identity step shows the draft's worker ID in Settings::workerIDText format; the operator
    // cannot edit it here.
    EXPECT_EQ(rig.label("onboarding.workerID")->text(), Settings::workerIDText(rig.draft.workerID));
    rig.type("onboarding.workerName", "   ");
    EXPECT_FALSE(next->isEnabled());
    // Surrounding spaces are accepted, and the finishing test shows the name is applied untrimmed.
    rig.type("onboarding.workerName", " Studio 2 ");
    EXPECT_TRUE(next->isEnabled());

    // Back to the token step keeps the result; arriving again from the URL step does not.
    rig.press("onboarding.back");
    EXPECT_EQ(rig.pageName(), "onboarding.step.token");
    EXPECT_TRUE(result->isVisible());
    EXPECT_TRUE(next->isEnabled());
    rig.press("onboarding.back");
    rig.press("onboarding.next");
    EXPECT_EQ(rig.pageName(), "onboarding.step.token");
    EXPECT_FALSE(result->isVisible());
    EXPECT_FALSE(next->isEnabled());
}

// Each case uses a fresh rig, because finishing hides the window. Start polling hands true to the
// shell; open settings hands false and also emits openSettingsRequested exactly once.
TEST(OnboardingWindow, FinishingStoresAppliesAndHandsTheChoiceToTheShell) {
    const struct {
        const char* button;
        bool startPolling;
    } cases[] = {
        {"onboarding.startPolling", true},
        {"onboarding.openSettings", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        OnboardingRig rig;
        QSignalSpy openSettings(&rig.window, &OnboardingWindow::openSettingsRequested);
        rig.window.show();
        // Edited after its successful test: the edited token is the one stored.
        rig.reachDoneStep("accepted-token-4242", " Studio 2 ", "-edited");
        EXPECT_FALSE(rig.button("onboarding.next")->isVisible());
        EXPECT_FALSE(rig.button("onboarding.back")->isVisible());
        EXPECT_TRUE(rig.button("onboarding.openSettings")->isVisible());

        rig.press(c.button);
        // Finishing runs apply as a coroutine, so the test waits for the finish callback instead
        // of checking right after the press.
        ASSERT_TRUE(kwtest::waitUntil([&] { return rig.finishedWith.has_value(); }));
        EXPECT_EQ(*rig.finishedWith, c.startPolling);
        EXPECT_EQ(rig.events, QStringList({"apply", "finished"}));
        // The keyring holds the token as finally typed, suffix included, not the text that passed
        // the test.
        EXPECT_EQ(kwtest::runTask(rig.keychain.store.readToken()),
                  QString("accepted-token-4242-edited"));
        ASSERT_EQ(rig.applied.size(), 1);
        // The expected settings are the draft with only the server URL and the untrimmed name
        // replaced; the worker ID, poll interval and every other field come through as drafted.
        Settings expected = rig.draft;
        expected.serverURL = rig.claims.server.baseURL();
        expected.workerName = " Studio 2 ";
        EXPECT_TRUE(rig.applied[0] == expected);
        EXPECT_FALSE(rig.window.isVisible());
        EXPECT_EQ(openSettings.count(), c.startPolling ? 0 : 1);
    }
}

// The failure is armed only after the done step is reached, so earlier steps are unaffected. The
// error label shows "Failed: " followed by the exception text, the window stays open with its
// button enabled, and a retry after clearing the error finishes normally.
TEST(OnboardingWindow, AFailedApplyKeepsTheOperatorOnTheLastStep) {
    OnboardingRig rig;
    rig.window.show();
    rig.reachDoneStep("accepted-token-4242", "Studio 2");
    rig.applyError = "preferences are read-only";

    rig.press("onboarding.startPolling");
    QLabel* failure = rig.label("onboarding.finishError");
    ASSERT_TRUE(kwtest::waitUntil([&] { return failure->isVisible(); }));
    EXPECT_EQ(failure->text(), "Failed: preferences are read-only");
    EXPECT_FALSE(rig.finishedWith.has_value());
    EXPECT_TRUE(rig.window.isVisible());
    EXPECT_TRUE(rig.button("onboarding.startPolling")->isEnabled());

    rig.applyError.clear();
    rig.press("onboarding.startPolling");
    ASSERT_TRUE(kwtest::waitUntil([&] { return rig.finishedWith.has_value(); }));
    EXPECT_TRUE(*rig.finishedWith);
    EXPECT_EQ(rig.events, QStringList({"apply", "apply", "finished"}));
}

// The window is fixed at 560x420 because its minimum and maximum size are equal. For every step,
// the layout's minimum size must fit that size and the page must hold its own size hint and
// height-for-width. showStep switches the page without moving the model. Sizes are printed for
// diagnosis.
TEST(OnboardingWindow, EveryStepFitsTheFixedWindow) {
    OnboardingRig rig;
    EXPECT_EQ(rig.window.objectName(), "onboarding");
    EXPECT_EQ(rig.window.windowTitle(), "Welcome to Kestrel Worker");
    EXPECT_NE(rig.window.findChild<QWidget*>("onboarding.window"), nullptr);
    EXPECT_EQ(rig.window.minimumSize(), QSize(560, 420));
    EXPECT_EQ(rig.window.maximumSize(), QSize(560, 420));
    rig.window.show();
    for (const Step step : OnboardingViewModel::allSteps()) {
        rig.window.showStep(step);
        QWidget* page = rig.page();
        SCOPED_TRACE(page->objectName().toStdString());
        const QSize needed = rig.window.layout()->minimumSize();
        // Pages without height-for-width give 0 here, so for them only the minimumSizeHint check
        // has any effect.
        const int pageHeight = page->hasHeightForWidth() ? page->heightForWidth(page->width()) : 0;
        std::cout << page->objectName().toStdString() << ": window needs " << needed.width() << "x"
                  << needed.height() << ", page " << page->width() << "x" << page->height()
                  << " wants height " << pageHeight << "\n";
        EXPECT_LE(needed.width(), 560);
        EXPECT_LE(needed.height(), 420);
        EXPECT_LE(page->minimumSizeHint().height(), page->height());
        EXPECT_LE(pageHeight, page->height());
    }
    // A page shown for a picture never lets the operator past the model's step.
    rig.window.showStep(Step::identity);
    EXPECT_FALSE(rig.button("onboarding.next")->isEnabled());
}

// Keyboard and layout: each step's field takes the focus; the test button stays
// where it is while the test runs and its result appears (even a long one), and
// keeps the focus afterwards; the two finishing buttons stand apart.
TEST(OnboardingWindow, FocusAndLayoutFollowTheOperator) {
    // This handler replaces the server's default replies. Only the accepted token gets 200 with
    // claimed false; every other token gets 503 with a long detail body, so the result label has
    // to show a long error without moving the test button.
    OnboardingRig rig;
    const QByteArray longBody(R"({"detail":"The worker gateway is in maintenance; claims resume )"
                              R"(once the database migration has finished, in about an hour."})");
    rig.claims.server.setHandler([&](const RecordedRequest& request, QTcpSocket* socket) {
        if (request.header("Authorization") == "Worker accepted-token-4242") {
            RawHttpServer::respond(socket, 200, R"({"claimed":false})");
        } else {
            RawHttpServer::respond(socket, 503, longBody);
        }
    });
    rig.window.show();
    rig.window.activateWindow();
    // Focus assertions need an active window; until it is active, focusWidget may not report the
    // field.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&rig.window));

    rig.press("onboarding.next");
    EXPECT_EQ(QApplication::focusWidget(), rig.field("onboarding.serverURL"));
    rig.type("onboarding.serverURL", rig.claims.server.baseURL().toString());
    rig.press("onboarding.next");
    EXPECT_EQ(QApplication::focusWidget(), rig.field("onboarding.token"));

    QPushButton* test = rig.button("onboarding.testConnection");
    QLabel* result = rig.label("onboarding.testResult");
    const auto place = [&] { return test->mapTo(&rig.window, QPoint(0, 0)); };
    const QPoint before = place();
    for (const QString token : {"maintenance", "accepted-token-4242"}) {
        SCOPED_TRACE(token.toStdString());
        rig.type("onboarding.token", token);
        // Typing left the focus in the token field, so it is moved to the button before Space
        // triggers it from the keyboard.
        test->setFocus();
        QTest::keyClick(test, Qt::Key_Space); // pressed from the keyboard
        EXPECT_EQ(place(), before);           // the busy indicator moves nothing
        ASSERT_TRUE(kwtest::waitUntil([&] { return !rig.viewModel.isTesting(); }));
        ASSERT_TRUE(result->isVisible());
        EXPECT_EQ(place(), before) << result->text().toStdString();
        // Not on Back, where a Space would undo the step.
        EXPECT_EQ(QApplication::focusWidget(), test);
    }
    EXPECT_EQ(result->text(), "Connection OK");

    rig.press("onboarding.next");
    EXPECT_EQ(QApplication::focusWidget(), rig.field("onboarding.workerName"));
    rig.press("onboarding.next");
    ASSERT_EQ(rig.pageName(), "onboarding.step.done");
    const QRect settings = rig.button("onboarding.openSettings")->geometry();
    const QRect polling = rig.button("onboarding.startPolling")->geometry();
    // This assumes openSettings sits to the left of startPolling, and requires at least 8 pixels
    // between the right edge of one and the left edge of the other.
    EXPECT_GE(polling.left() - settings.right(), 8);
}

// No button text on any step marks a keyboard mnemonic by accident.
TEST(OnboardingWindow, NoTextMarksAMnemonicByAccident) {
    OnboardingRig rig;
    rig.window.show();
    // findChildren also returns buttons on pages that are not shown, so every step is checked
    // without navigating; the count guards against finding too few.
    const QList<QPushButton*> buttons = rig.window.findChildren<QPushButton*>();
    EXPECT_GE(buttons.size(), 5);
    for (const QPushButton* button : buttons) {
        SCOPED_TRACE(button->objectName().toStdString() + ": " + button->text().toStdString());
        // QKeySequence::mnemonic returns an empty sequence when the text has no ampersand marker
        // that would set a shortcut.
        EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty());
    }
}
