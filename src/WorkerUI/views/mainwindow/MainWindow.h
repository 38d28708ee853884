#pragma once

#include <QMainWindow>
#include <QPointer>

class HistoryTabViewModel;
class LogTabViewModel;
class NowTabViewModel;
class QAction;
class QListWidget;
class QSettings;
class QSplitter;

// "Kestrel Worker": a sidebar with Now, History and Log beside the chosen tab.
// The tabs' state lives in their view models, so a tab is rebuilt on each switch.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum class Tab { now, history, log };

    static QString title(Tab tab);
    static QString systemImage(Tab tab);

    // `requiresOnboarding` as it was when the interface was built. The window's
    // position, size and sidebar width are kept in `windowState` (when given)
    // from one run to the next.
    MainWindow(NowTabViewModel& nowVM, HistoryTabViewModel& historyVM, LogTabViewModel& logVM,
               QString logDirectory, bool requiresOnboarding, QSettings* windowState = nullptr,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    Tab selection() const { return m_selection; }
    void select(Tab tab);
    QWidget* detail() const { return m_detail; }

    // Window ▸ Show Main Window (Ctrl+0): shows this window, also once it was
    // closed. The shell adds it to its other windows, so the shortcut works
    // from them while this one is closed.
    QAction* showMainWindowAction() const { return m_showMainWindow; }
    // Shows the window (from closed or minimised too), raised and active.
    void bringToFront();
    // Keeps the position, size and sidebar width while the window is shown;
    // the shell calls it on every way out, as the process ends without
    // destroying its windows.
    void saveWindowStateIfShown();

signals:
    // Sent once, the first time the window is shown, when onboarding is required.
    void onboardingRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showDetail();
    void saveWindowState();
    // A size saved on a larger screen (or the default size on a small one)
    // is fitted into the screen's available area.
    void fitToScreen();

    NowTabViewModel& m_nowVM;
    HistoryTabViewModel& m_historyVM;
    LogTabViewModel& m_logVM;
    QString m_logDirectory;
    bool m_requiresOnboarding;
    bool m_didCheckOnboarding = false;
    Tab m_selection = Tab::now;
    QSplitter* m_splitter;
    QListWidget* m_sidebar;
    QPointer<QWidget> m_detail;
    QSettings* m_windowState;
    QAction* m_showMainWindow;
};
