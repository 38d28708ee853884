#pragma once

#include "views/mainwindow/MainWindow.h"
#include "views/onboarding/OnboardingWindow.h"
#include "views/settings/SettingsWindow.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>
#include <memory>

class AccountPaneModel;
class AnyUpdater;
class AppDependencies;
class HistoryTabViewModel;
class LogTabViewModel;
class MenuBarExtra;
class Notifier;
class NowTabViewModel;
class QMessageBox;
class OnboardingViewModel;
class SettingsBinding;
class QWidget;

// The operator interface of the desktop process: the view models (shared by the
// windows and the tray), the main window, the tray, and the Settings, onboarding
// and About windows opened from them. Built once start-up has succeeded.
class UserInterface : public QObject {
    Q_OBJECT

public:
    // `onQuitWhenJobsFinish` quits once the jobs in flight are done.
    // `notifier` tells the operator how to get the window back when it is
    // closed on a desktop without a tray; none: nothing is told.
    UserInterface(AppDependencies& dependencies, std::function<void()> onQuit,
                  std::function<void()> onOpenMainWindow, QObject* parent = nullptr,
                  std::function<void()> onQuitWhenJobsFinish = {}, Notifier* notifier = nullptr);
    ~UserInterface() override;

    // What launching shows: the tray always; the main window unless the agent
    // lives in the tray only (then its windows stay off the taskbar); onboarding
    // when it is required.
    void present(bool trayOnly);
    void bringMainWindowToFront();
    void showSettings();
    void showAbout();
    void showOnboarding();
    // The operator finished onboarding: true = start polling now.
    void finishOnboarding(bool startPolling);

    QWidget* mainWindow() const;
    // Keeps the main window's position and size, and writes the preferences
    // out: the process ends without destroying its windows.
    void saveWindowState();
    // The question asked when the main window is closed with no tray to come
    // back through; none while it is not asked.
    QMessageBox* backgroundQuestion() const { return m_backgroundQuestion; }

    static QString backgroundQuestionText();
    // The preference that keeps the answer: "quit" or "keepRunning".
    static QString closeWithoutTrayKey();

    MenuBarExtra* menuBarExtra() const { return m_menuBarExtra.get(); }
    NowTabViewModel& nowVM() { return *m_nowVM; }
    SettingsWindow* settingsWindow() const { return m_settingsWindow; }
    OnboardingWindow* onboardingWindow() const { return m_onboardingWindow; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMainWindow();
    // The window was closed with no tray on the desktop: ask, or do what the
    // operator chose before. True when the close is held back.
    bool closeWithoutTray();
    void keepRunningInBackground();

    AppDependencies& m_dependencies;
    std::function<void()> m_onQuit;
    std::function<void()> m_onOpenMainWindow;
    bool m_trayOnly = false;
    QSet<QString> m_inFlight;
    std::unique_ptr<NowTabViewModel> m_nowVM;
    std::unique_ptr<HistoryTabViewModel> m_historyVM;
    std::unique_ptr<LogTabViewModel> m_logVM;
    std::unique_ptr<SettingsBinding> m_settingsBinding;
    std::unique_ptr<MenuBarExtra> m_menuBarExtra;
    QPointer<MainWindow> m_mainWindow;
    std::unique_ptr<AnyUpdater> m_anyUpdater;
    std::unique_ptr<AccountPaneModel> m_accountModel;
    QPointer<SettingsWindow> m_settingsWindow;
    std::unique_ptr<OnboardingViewModel> m_onboardingVM;
    QPointer<OnboardingWindow> m_onboardingWindow;
    Notifier* m_notifier;
    QPointer<QMessageBox> m_backgroundQuestion;
    bool m_toldHowToReturn = false;
};
