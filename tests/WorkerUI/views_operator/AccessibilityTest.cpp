// What assistive technology hears: every control an operator would name has an
// accessible name a person would say (not an identifier, not the value it
// shows), windows are announced as windows, and the controls whose name alone
// does not say what they act on carry a description. Read through QAccessible,
// the interface the platform's bridge (AT-SPI on Linux) reads.
#include "MainWindowModels.h"
#include "SampleJobs.h"
#include "StillUpdater.h"
#include "ViewModelFakes.h"
#include "history/HistoryTabViewModel.h"
#include "log/LogTabViewModel.h"
#include "logging/LogStore.h"
#include "now/NowTabViewModel.h"
#include "onboarding/APIClientClaimer.h"
#include "onboarding/OnboardingViewModel.h"
#include "records/JobHistoryStore.h"
#include "settings/AccountPaneModel.h"
#include "settings/SettingsBinding.h"
#include "views/mainwindow/MainWindow.h"
#include "views/menubar/MenuBarPopoverView.h"
#include "views/onboarding/OnboardingWindow.h"
#include "views/settings/SettingsWindow.h"

#include <QAccessible>
#include <QComboBox>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Roles the audit treats as controls that must carry a name. Every other role, such as labels,
// groups and frames, falls to the default and is skipped, so an unnamed static label is no fault.
// Adding a role here makes every visible widget of that role, in every window audited below, need
// a name.
bool isControl(QAccessible::Role role) {
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
    case QAccessible::EditableText:
    case QAccessible::ProgressBar:
    case QAccessible::List:
    case QAccessible::Table:
    case QAccessible::PageTabList:
    case QAccessible::Slider:
        return true;
    default:
        return false;
    }
}

// Yields an empty string when Qt has no accessible interface for the widget. A missing interface
// therefore reads the same as an empty name, and the `isEmpty` checks below catch both.
QString text(QWidget* widget, QAccessible::Text which) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface != nullptr ? iface->text(which) : QString();
}

// The text of the label a control is labelled by, empty when none.
QString labelOf(QWidget* widget) {
    // Walks the relations in which another interface labels this widget and returns the name of
    // the first label whose name is not empty. A relation to an unnamed label is passed over
    // rather than returned.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    for (const auto& [label, relation] : iface->relations(QAccessible::Label)) {
        if (label != nullptr && !label->text(QAccessible::Name).isEmpty()) {
            return label->text(QAccessible::Name);
        }
    }
    return {};
}

// Every shown control under `root` (and `root` itself as a window): the
// faults found, one line each.
QStringList audit(QWidget* root) {
    // Built once because it is static. It matches a lower-case word followed by one or more
    // dot-joined parts. For example, "now.jobCard.cancel" matches, while "Cancel clip-a.mov" fails
    // at its capital C and "clip-a.mov" fails at the hyphen.
    static const QRegularExpression identifier(QStringLiteral(R"(^[a-z]+(\.[A-Za-z]+)+$)"));
    QStringList faults;
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(root);
    // The role is reported as its raw number, since only the mismatch matters for the fault line.
    if (window->role() != QAccessible::Window && window->role() != QAccessible::Dialog) {
        faults << root->objectName() + ": announced as role " + QString::number(window->role());
    }
    if (window->text(QAccessible::Name).isEmpty()) {
        faults << root->objectName() + ": window without a name";
    }
    // `findChildren` searches recursively. The `isVisible` filter then drops pages of tabs that
    // are not selected, so each audit covers only what is on screen.
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisible()) {
            continue;
        }
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
        if (iface == nullptr || !isControl(iface->role())) {
            continue;
        }
        const QString name = iface->text(QAccessible::Name);
        // Fault lines name the widget by its object name, or by its class name when it has none.
        const QString what = widget->objectName().isEmpty()
                                 ? QString::fromLatin1(widget->metaObject()->className())
                                 : widget->objectName();
        // Trimming makes a whitespace-only name count as no name. Because of the `else`, an empty
        // name is not also tested against the identifier pattern.
        if (name.trimmed().isEmpty()) {
            faults << what + ": no name";
        } else if (identifier.match(name).hasMatch()) {
            faults << what + ": named by its identifier \"" + name + "\"";
        }
        // On Linux Qt names a combo box by the value it shows and hands screen
        // readers its label through the "labelled by" relation instead.
        if (auto* combo = qobject_cast<QComboBox*>(widget);
            combo != nullptr && labelOf(widget).isEmpty()) {
            faults << what + ": no label";
        }
    }
    return faults;
}

// Member order matters here. `tokens` and `binding` are declared before `account`, which takes
// them in its constructor, and members are initialised in declaration order.
struct Rig : MainWindowModels {
    vmtest::RefusingTokenStore tokens;
    // The save callback completes at once and keeps nothing, so settings edited during the audit
    // go nowhere.
    SettingsBinding binding{Settings{}, [](Settings) -> QCoro::Task<void> { co_return; }};
    AccountPaneModel account{binding, tokens,
                             ConnectionTester(std::make_shared<APIClientClaimer>())};
    StillUpdater updater;

    // Publishes two running jobs so the Now tab has job cards to audit. The second test expects
    // names built from the ids "clip-a" and "clip-b".
    Rig() {
        engine.publish(EngineStatus::running(2));
        engine.publishJobs({kwtest::encodingJob("clip-a", 40), kwtest::encodingJob("clip-b", 5)});
    }
};

} // namespace

TEST(AccessibilityTest, EveryControlHasANameAPersonWouldSay) {
    Rig rig;
    MainWindow main(rig.now, rig.historyVM, rig.logVM, rig.dir.filePath("logs"), false);
    main.show();
    for (const MainWindow::Tab tab :
         {MainWindow::Tab::now, MainWindow::Tab::history, MainWindow::Tab::log}) {
        main.select(tab);
        // Deletes widgets queued with `deleteLater`, so widgets a tab switch threw away no longer
        // appear in `findChildren` when the audit runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SCOPED_TRACE(MainWindow::title(tab).toStdString());
        // Comparing against an empty list makes a failure print every fault line at once.
        EXPECT_EQ(audit(&main), QStringList());
    }

    SettingsWindow settings(rig.binding, rig.account, rig.updater);
    settings.show();
    for (const SettingsWindow::Tab tab :
         {SettingsWindow::Tab::general, SettingsWindow::Tab::processing,
          SettingsWindow::Tab::account, SettingsWindow::Tab::updates}) {
        settings.selectTab(tab);
        SCOPED_TRACE(static_cast<int>(tab));
        EXPECT_EQ(audit(&settings), QStringList());
    }

    MenuBarPopoverView panel(
        rig.now, [] {}, [] {});
    // Builds the panel's content before it is shown and audited.
    panel.rebuildIfStale();
    panel.show();
    EXPECT_EQ(audit(&panel), QStringList());

    OnboardingViewModel onboardingVM(Settings{}, rig.tokens,
                                     ConnectionTester(std::make_shared<APIClientClaimer>()),
                                     [](Settings) -> QCoro::Task<void> { co_return; });
    OnboardingWindow onboarding(onboardingVM, [](bool) {});
    onboarding.show();
    // The steps an operator reaches without a server: welcome, server, token.
    const std::function<void()> advances[] = {
        [] {},
        [&] { onboardingVM.next(); },
        [&] {
            // A server URL is set before `next`, so this third advance leaves the server step for
            // the token step.
            onboardingVM.setServerURLString(QStringLiteral("https://kestrel.example.com"));
            onboardingVM.next();
        },
    };
    // Each advance runs before its audit. The first does nothing, so the three audits see the
    // welcome, server and token steps in turn.
    for (const auto& advance : advances) {
        advance();
        // The step is traced as its integer value.
        SCOPED_TRACE(static_cast<int>(onboardingVM.step()));
        EXPECT_EQ(audit(&onboarding), QStringList());
    }
}

// The controls named in the operator's words, and what they act on.
TEST(AccessibilityTest, NamesAndDescriptionsSayWhatEachControlActsOn) {
    Rig rig;
    MainWindow main(rig.now, rig.historyVM, rig.logVM, rig.dir.filePath("logs"), false);
    main.show();
    auto* sidebar = main.findChild<QListWidget*>("main.sidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(text(sidebar, QAccessible::Name), "Sections");
    // Only the presence of a description is pinned, not its wording.
    EXPECT_FALSE(text(sidebar, QAccessible::Description).isEmpty());

    QStringList cancels;
    QStringList cancelDescriptions;
    // Looking up by object name finds the cancel button of every job card.
    for (QPushButton* cancel : main.findChildren<QPushButton*>("now.jobCard.cancel")) {
        cancels << text(cancel, QAccessible::Name);
        cancelDescriptions << text(cancel, QAccessible::Description);
    }
    // Sorting makes the comparison independent of card order.
    cancels.sort();
    EXPECT_EQ(cancels, (QStringList{"Cancel clip-a.mov", "Cancel clip-b.mov"}));
    for (const QString& description : cancelDescriptions) {
        // The phrase is checked in every description, and a failing description is printed in
        // full.
        EXPECT_TRUE(description.contains("fails the job")) << description.toStdString();
    }
    QStringList bars;
    for (QProgressBar* bar : main.findChildren<QProgressBar*>("now.jobCard.progress")) {
        bars << text(bar, QAccessible::Name);
    }
    bars.sort();
    EXPECT_EQ(bars, (QStringList{"Progress of clip-a.mov", "Progress of clip-b.mov"}));

    SettingsWindow settings(rig.binding, rig.account, rig.updater);
    settings.show();
    EXPECT_EQ(text(&settings, QAccessible::Name), "Kestrel Worker Settings");
    settings.selectTab(SettingsWindow::Tab::processing);
    auto* priority = settings.findChild<QComboBox*>("settings.processing.priority");
    ASSERT_NE(priority, nullptr);
    // Checked through the label relation because, on Linux, the combo box's own name is the value
    // it shows.
    EXPECT_EQ(labelOf(priority), "ffmpeg priority");
    const struct {
        const char* objectName;
        const char* name;
    } named[] = {
        {"settings.processing.concurrency", "Max concurrent jobs"},
        {"settings.processing.pollInterval", "Poll interval"},
        {"settings.processing.stallTimeout", "Stall limit"},
        {"settings.account.testProgress", "Testing the connection"},
    };
    for (const auto& control : named) {
        // Looked up as a plain `QWidget`, so the table can mix spin boxes, progress bars and other
        // control types.
        auto* widget = settings.findChild<QWidget*>(QString::fromLatin1(control.objectName));
        // `ASSERT` ends the test at the first missing widget, and the message carries its object
        // name.
        ASSERT_NE(widget, nullptr) << control.objectName;
        EXPECT_EQ(text(widget, QAccessible::Name), control.name) << control.objectName;
    }
    EXPECT_FALSE(text(priority, QAccessible::Description).isEmpty());
}
