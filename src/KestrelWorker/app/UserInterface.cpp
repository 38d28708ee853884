/*
 * Builds and owns the desktop windows and the view models behind them. The constructor creates the
 * Now, History and Log view models and the settings binding, keeps History and the Now tab's
 * concurrency in step with the engine, and builds the tray menu. present then builds the main
 * window and either shows it or, in tray-only mode, shows onboarding when it is needed. Settings
 * and onboarding windows are built on first request. Every quit goes through the onQuit callback,
 * so the owner's confirmation applies; closing the main window on a desktop without a tray asks
 * whether to keep running.
 */
#include "UserInterface.h"

#include "AboutPanel.h"
#include "AppDependencies.h"
#include "common/Symbols.h"
#include "history/HistoryTabViewModel.h"
#include "log/LogTabViewModel.h"
#include "notifications/Notifier.h"
#include "now/NowTabViewModel.h"
#include "onboarding/APIClientClaimer.h"
#include "onboarding/ConnectionTester.h"
#include "onboarding/OnboardingViewModel.h"
#include "settings/AccountPaneModel.h"
#include "settings/SettingsBinding.h"
#include "updates/AnyUpdater.h"
#include "views/mainwindow/MainWindow.h"
#include "views/menubar/MenuBarExtra.h"
#include "views/onboarding/OnboardingWindow.h"
#include "views/settings/ProcessingPane.h"
#include "views/settings/SettingsWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QSystemTrayIcon>

namespace {

// The entry cap handed to the Log tab's view model.
constexpr qsizetype kLogDisplayLimit = 1000;

// show makes a hidden window visible, raise stacks it above the others, and activateWindow gives
// it the keyboard focus.
void toFront(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

UserInterface::UserInterface(AppDependencies& dependencies, std::function<void()> onQuit,
                             std::function<void()> onOpenMainWindow, QObject* parent,
                             std::function<void()> onQuitWhenJobsFinish, Notifier* notifier)
    : QObject(parent)
    , m_dependencies(dependencies)
    , m_onQuit(std::move(onQuit))
    , m_onOpenMainWindow(std::move(onOpenMainWindow))
    , m_nowVM(std::make_unique<NowTabViewModel>(dependencies.coordinator(),
                                                dependencies.settings().maxConcurrency, nullptr,
                                                std::move(onQuitWhenJobsFinish)))
    , m_historyVM(std::make_unique<HistoryTabViewModel>(dependencies.history()))
    , m_logVM(std::make_unique<LogTabViewModel>(dependencies.logStore(), kLogDisplayLimit))
    , m_settingsBinding(
          std::make_unique<SettingsBinding>(dependencies.settings(), dependencies.commitSettings()))
    , m_notifier(notifier) {
    // A job that leaves the list has finished: History shows it without a manual
    // refresh. (The tabs load their data themselves when shown.)
    connect(&dependencies.activeJobs(), &ActiveJobsBroadcaster::jobsChanged, m_historyVM.get(),
            [this](const QList<ActiveJob>& jobs) {
                // Example: with {a, b} in flight before and {b, c} now, m_inFlight - ids is {a},
                // so History refreshes; a job that only arrives, as in {a} to {a, b}, leaves the
                // difference empty and refreshes nothing.
                QSet<QString> ids;
                for (const ActiveJob& job : jobs) {
                    ids.insert(job.id);
                }
                const bool someLeft = !(m_inFlight - ids).isEmpty();
                // Stored on every change, not only when one leaves, so the next comparison starts
                // from the current list.
                m_inFlight = ids;
                if (someLeft) {
                    m_historyVM->refresh();
                }
            });
    connect(
        &dependencies, &AppDependencies::settingsChanged, m_nowVM.get(),
        [this](const Settings& settings) { m_nowVM->setMaxConcurrency(settings.maxConcurrency); });
    // The tray menu calls through the stored callbacks, so it reaches the same quit and open paths
    // as the application menu.
    m_menuBarExtra = std::make_unique<MenuBarExtra>(
        *m_nowVM, [this] { m_onOpenMainWindow(); }, [this] { m_onQuit(); });
}

UserInterface::~UserInterface() {
    // Windows are deleted here explicitly; the filter comes off the main window first so its
    // destruction sends no events through eventFilter.
    delete m_onboardingWindow;
    delete m_settingsWindow;
    if (m_mainWindow) {
        m_mainWindow->removeEventFilter(this);
    }
    delete m_mainWindow;
}

void UserInterface::buildMainWindow() {
    // The onboarding flag is read once, when the window is built.
    m_mainWindow =
        new MainWindow(*m_nowVM, *m_historyVM, *m_logVM, m_dependencies.logDirectory(),
                       m_dependencies.requiresOnboarding(), &m_dependencies.graph().preferences());
    if (m_trayOnly) {
        // Set before the window is first shown.
        m_mainWindow->setWindowFlag(Qt::Tool); // no taskbar entry
    }
    // The application menu: About, Settings, Quit (through the confirmation).
    QMenu* appMenu = new QMenu(QStringLiteral("&Kestrel Worker"), m_mainWindow);
    QAction* about = appMenu->addAction(QStringLiteral("About Kestrel Worker"));
    about->setObjectName(QStringLiteral("app.about"));
    connect(about, &QAction::triggered, this, &UserInterface::showAbout);
    QAction* settings = appMenu->addAction(QStringLiteral("Settings…"));
    settings->setObjectName(QStringLiteral("app.settings"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, &UserInterface::showSettings);
    appMenu->addSeparator();
    QAction* quit = appMenu->addAction(QStringLiteral("Quit Kestrel Worker"));
    quit->setObjectName(QStringLiteral("app.quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, [this] { m_onQuit(); });
    // Inserted before the first existing menu so the application menu leads; on an empty bar
    // value(0) gives null and the menu is appended.
    m_mainWindow->menuBar()->insertMenu(m_mainWindow->menuBar()->actions().value(0), appMenu);
    connect(m_mainWindow, &MainWindow::onboardingRequested, this, &UserInterface::showOnboarding);
    // Lets eventFilter intercept the window's close.
    m_mainWindow->installEventFilter(this);
}

bool UserInterface::eventFilter(QObject* watched, QEvent* event) {
    // The type first: while the window is being destroyed its children's
    // events pass here, and comparing through the QPointer would treat the
    // half-destroyed object as a MainWindow.
    if (event->type() == QEvent::Close && watched == m_mainWindow &&
        !QSystemTrayIcon::isSystemTrayAvailable() && closeWithoutTray()) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QString UserInterface::backgroundQuestionText() {
    return QStringLiteral("Keep working in the background?");
}

QString UserInterface::closeWithoutTrayKey() {
    return QStringLiteral("mainWindow/closeWithoutTray");
}

// Returns true when the window must stay open for now, false when the close may go ahead.
bool UserInterface::closeWithoutTray() {
    QSettings& preferences = m_dependencies.graph().preferences();
    const QString remembered = preferences.value(closeWithoutTrayKey()).toString();
    if (remembered == QLatin1String("quit")) {
        // The close is refused either way; if the quit goes ahead, the process ends anyway.
        m_onQuit(); // through the usual confirmation; the window stays if it is cancelled
        return true;
    }
    if (remembered == QLatin1String("keepRunning")) {
        // The remembered choice lets the window close, and the notice, sent once per run, says how
        // to bring it back.
        keepRunningInBackground();
        return false;
    }
    // A question is already open, so it is brought forward rather than opened twice.
    if (m_backgroundQuestion) {
        m_backgroundQuestion->raise();
        return true;
    }
    // Without a tray a closed window leaves a worker that nothing on screen
    // shows: ask before it goes on out of sight.
    auto* question = new QMessageBox(m_mainWindow);
    // Freed when dismissed; the finished connection below clears m_backgroundQuestion at the same
    // time.
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setObjectName(QStringLiteral("backgroundQuestion"));
    question->setIcon(QMessageBox::Question);
    question->setWindowTitle(QStringLiteral("Kestrel Worker"));
    question->setText(backgroundQuestionText());
    question->setInformativeText(
        QStringLiteral("This desktop has no tray. With its window closed, Kestrel Worker goes on "
                       "claiming and encoding jobs; start Kestrel Worker again to bring the "
                       "window back."));
    QPushButton* quit = question->addButton(QStringLiteral("Quit"), QMessageBox::DestructiveRole);
    quit->setObjectName(QStringLiteral("backgroundQuestion.quit"));
    QPushButton* keep =
        question->addButton(QStringLiteral("Keep Running"), QMessageBox::AcceptRole);
    keep->setObjectName(QStringLiteral("backgroundQuestion.keepRunning"));
    question->setDefaultButton(keep);
    auto* remember = new QCheckBox(QStringLiteral("Do not ask again"), question);
    remember->setObjectName(QStringLiteral("backgroundQuestion.remember"));
    // Ticked by default, so the answer is remembered unless the operator unticks it.
    remember->setChecked(true);
    question->setCheckBox(remember);
    connect(question, &QMessageBox::buttonClicked, this,
            [this, quit, keep, remember](QAbstractButton* button) {
                // Any other button leaves the choice unrecorded and does nothing more.
                if (button != quit && button != keep) {
                    return;
                }
                if (remember->isChecked()) {
                    QSettings& state = m_dependencies.graph().preferences();
                    state.setValue(closeWithoutTrayKey(), button == quit
                                                              ? QStringLiteral("quit")
                                                              : QStringLiteral("keepRunning"));
                    // Written at once rather than whenever QSettings next flushes.
                    state.sync();
                }
                if (button == quit) {
                    m_onQuit();
                } else if (m_mainWindow) {
                    // The close event was ignored when the question opened, so the window is
                    // hidden here instead.
                    m_mainWindow->hide();
                    keepRunningInBackground();
                }
            });
    // Cleared so that the next close asks again, unless the answer was remembered.
    connect(question, &QDialog::finished, this, [this] { m_backgroundQuestion = nullptr; });
    m_backgroundQuestion = question;
    // open() is window-modal and returns at once, so the event filter can return while the
    // question is still showing.
    question->open();
    return true;
}

void UserInterface::keepRunningInBackground() {
    if (m_notifier == nullptr || m_toldHowToReturn) {
        return;
    }
    // Set before posting, so closing again while the post is pending does not send a second
    // notice.
    m_toldHowToReturn = true; // once a run is enough
    // Captureless coroutine lambda: the notifier comes in as a parameter so the coroutine frame
    // holds it, not the lambda object that ends with this call.
    auto tell = [](Notifier* notifier) -> QCoro::Task<void> {
        try {
            co_await notifier->post(
                QStringLiteral("Kestrel Worker is still working"),
                QStringLiteral("Its window is closed and this desktop has no tray. Start Kestrel "
                               "Worker again to bring the window back."));
        } catch (...) {
            // Best effort, as every notification.
        }
    };
    // Started without awaiting; any failure is swallowed inside the task.
    tell(m_notifier);
}

void UserInterface::saveWindowState() {
    if (m_mainWindow) {
        m_mainWindow->saveWindowStateIfShown();
    }
    // Synced here because terminate ends the process with _exit, which skips the QSettings
    // destructor that would otherwise write these values.
    m_dependencies.graph().preferences().sync();
}

void UserInterface::present(bool trayOnly) {
    // Every window's icon, shipped with the application: no icon theme needed.
    QApplication::setWindowIcon(Symbols::appIcon());
    // Without a tray there would be no way back to a hidden agent.
    m_trayOnly = trayOnly && QSystemTrayIcon::isSystemTrayAvailable();
    buildMainWindow();
    if (m_trayOnly) {
        // The window stays hidden, and it is what asks for onboarding when first shown, so
        // onboarding is opened here when it is still needed.
        if (m_dependencies.requiresOnboarding()) {
            showOnboarding();
        }
        return;
    }
    m_mainWindow->show();
}

void UserInterface::bringMainWindowToFront() {
    // A closed main window is only hidden here, so it comes back as well.
    if (m_mainWindow) {
        m_mainWindow->bringToFront();
    }
}

QWidget* UserInterface::mainWindow() const {
    return m_mainWindow;
}

void UserInterface::showSettings() {
    // A closed window's view state (the last connection test) goes with it; the
    // shared draft lives on in the binding.
    if (m_settingsWindow && !m_settingsWindow->isVisible()) {
        delete m_settingsWindow;
    }
    if (!m_settingsWindow) {
        // A new updater wrapper and account model come with each new window.
        m_anyUpdater = std::make_unique<AnyUpdater>(m_dependencies.updater());
        m_accountModel = std::make_unique<AccountPaneModel>(
            *m_settingsBinding, m_dependencies.tokenStore(),
            ConnectionTester(std::make_shared<APIClientClaimer>()));
        m_settingsWindow = new SettingsWindow(*m_settingsBinding, *m_accountModel, *m_anyUpdater);
        m_settingsWindow->processingPane()->setToolSandboxState(
            m_dependencies.graph().ffmpeg().sandbox().stateText());
        if (m_trayOnly) {
            m_settingsWindow->setWindowFlag(Qt::Tool);
        }
        // Ctrl+0 brings the main window back from here too.
        if (m_mainWindow) {
            // The main window's own action, shared so one shortcut works in both windows.
            m_settingsWindow->addAction(m_mainWindow->showMainWindowAction());
        }
    }
    toFront(m_settingsWindow);
}

void UserInterface::showAbout() {
    AboutPanel::show(m_dependencies.graph().ffmpeg().ffmpegPath(), m_mainWindow);
}

void UserInterface::showOnboarding() {
    // The main window asks once when first shown; in tray-only mode that can be
    // long after onboarding was finished from the tray's start-up.
    if (!m_dependencies.requiresOnboarding() && !m_onboardingWindow) {
        return;
    }
    if (!m_onboardingWindow) {
        m_onboardingVM = std::make_unique<OnboardingViewModel>(
            m_dependencies.settings(), m_dependencies.tokenStore(),
            ConnectionTester(std::make_shared<APIClientClaimer>()),
            m_dependencies.commitSettings());
        m_onboardingWindow = new OnboardingWindow(
            *m_onboardingVM, [this](bool startPolling) { finishOnboarding(startPolling); });
        // Deleted when closed.
        m_onboardingWindow->setAttribute(Qt::WA_DeleteOnClose);
        if (m_mainWindow) {
            m_onboardingWindow->addAction(m_mainWindow->showMainWindowAction());
        }
        // "Just open settings": once onboarding has closed, so Settings is in front.
        connect(m_onboardingWindow, &OnboardingWindow::openSettingsRequested, this,
                &UserInterface::showSettings);
    }
    toFront(m_onboardingWindow);
}

void UserInterface::finishOnboarding(bool startPolling) {
    // Cleared first, which emits requiresOnboardingChanged to any listeners.
    m_dependencies.setRequiresOnboarding(false);
    // Settings opened from now on show what onboarding applied.
    m_settingsBinding->adopt(m_dependencies.settings());
    if (startPolling) {
        // Polling starts only when the operator chose it at the end of onboarding.
        m_dependencies.coordinator().start();
    }
}
