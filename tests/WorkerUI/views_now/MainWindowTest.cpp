// The main window: its size floors, the sidebar, tab switches that keep the
// view models' state, and the one-time onboarding request.
#include "views/mainwindow/MainWindow.h"

#include "MainWindowModels.h"
#include "ViewModelFakes.h"
#include "history/HistoryTabViewModel.h"
#include "log/LogTabViewModel.h"
#include "logging/LogStore.h"
#include "now/NowTabViewModel.h"
#include "records/JobHistoryStore.h"
#include "views/history/HistoryTabView.h"
#include "views/log/LogTabView.h"
#include "views/now/NowTabView.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using Models = MainWindowModels;

TEST(MainWindowTest, SizeFloorsAndTitle) {
    Models m;
    MainWindow window(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false);
    window.show();
    EXPECT_EQ(window.windowTitle(), "Kestrel Worker");
    window.resize(300, 200);
    EXPECT_GE(window.width(), 720);
    EXPECT_GE(window.height(), 480);
    auto* sidebar = window.findChild<QListWidget*>("main.sidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_GE(sidebar->minimumWidth(), 160);
    auto* splitter = window.findChild<QSplitter*>();
    splitter->setSizes({10, 2000});
    EXPECT_GE(splitter->sizes().value(0), 160);
    QStringList titles;
    for (int row = 0; row < sidebar->count(); ++row)
        titles << sidebar->item(row)->text();
    EXPECT_EQ(titles, (QStringList{"Now", "History", "Log"}));
}

TEST(MainWindowTest, SwitchingTabsRebuildsTheDetailButKeepsTheModelsState) {
    Models m;
    MainWindow window(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false);
    window.show();
    m.engine.publish(EngineStatus::running(0));
    ASSERT_NE(qobject_cast<NowTabView*>(window.detail()), nullptr);

    window.findChild<QListWidget*>("main.sidebar")->setCurrentRow(1);
    EXPECT_EQ(window.selection(), MainWindow::Tab::history);
    EXPECT_NE(qobject_cast<HistoryTabView*>(window.detail()), nullptr);
    window.select(MainWindow::Tab::log);
    EXPECT_NE(qobject_cast<LogTabView*>(window.detail()), nullptr);
    EXPECT_EQ(window.findChild<QListWidget*>("main.sidebar")->currentRow(), 2);
    window.select(MainWindow::Tab::now);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Only the shown tab exists; the pill is what the engine last said.
    EXPECT_EQ(window.findChildren<NowTabView*>().size(), 1);
    EXPECT_TRUE(window.findChildren<LogTabView*>().isEmpty());
    EXPECT_EQ(window.detail()->findChild<QLabel*>("now.statusPill")->text(), "Polling — no jobs");
}

// The sidebar keeps its width whichever tab is shown, at the smallest window
// and at a roomy one, and after the operator has dragged it wider.
TEST(MainWindowTest, TheSidebarKeepsItsWidthAcrossTabs) {
    Models m;
    for (const QSize size : {QSize(720, 480), QSize(1100, 700)}) {
        SCOPED_TRACE(size.width());
        MainWindow window(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false);
        window.resize(size);
        window.show();
        auto* sidebar = window.findChild<QListWidget*>("main.sidebar");
        auto* splitter = window.findChild<QSplitter*>();
        ASSERT_NE(sidebar, nullptr);
        for (const int dragged : {0, 230}) {
            if (dragged != 0) {
                splitter->setSizes({dragged, splitter->width() - dragged});
            }
            const int width = sidebar->width();
            for (const MainWindow::Tab tab : {MainWindow::Tab::history, MainWindow::Tab::log,
                                              MainWindow::Tab::now, MainWindow::Tab::log}) {
                window.select(tab);
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                QCoreApplication::processEvents();
                EXPECT_EQ(sidebar->width(), width) << MainWindow::title(tab).toStdString();
                EXPECT_EQ(window.size(), size);
            }
        }
    }
}

// The window comes back where the operator left it, at the size and with the
// sidebar width they gave it.
TEST(MainWindowTest, GeometryIsRememberedBetweenRuns) {
    Models m;
    QSettings state(m.dir.filePath("window.conf"), QSettings::NativeFormat);
    {
        MainWindow first(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false, &state);
        first.show();
        first.resize(760, 520); // within the offscreen screen's 800 x 600
        first.move(10, 40);
        first.findChild<QSplitter*>()->setSizes({240, 520});
        first.close();
    }
    MainWindow second(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false, &state);
    second.show();
    EXPECT_EQ(second.size(), QSize(760, 520));
    EXPECT_EQ(second.pos(), QPoint(10, 40));
    EXPECT_EQ(second.findChild<QListWidget*>("main.sidebar")->width(), 240);
}

// Saved on a larger screen, or the default size on a small one: the window
// opens inside the screen's available area, never below its floors.
TEST(MainWindowTest, TheWindowFitsTheScreen) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(available.width(), 860) << "the offscreen screen is expected to be 800 x 600";
    const struct {
        const char* name;
        QSize saved; // none: nothing stored
    } cases[] = {{"first run, default size", QSize()}, {"saved larger", QSize(1720, 1120)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Models m;
        QSettings state(m.dir.filePath("window.conf"), QSettings::NativeFormat);
        if (c.saved.isValid()) {
            QMainWindow larger;
            larger.resize(c.saved);
            larger.move(300, 200);
            state.setValue("mainWindow/geometry", larger.saveGeometry());
        }
        MainWindow window(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false, &state);
        window.show();
        EXPECT_TRUE(available.contains(window.frameGeometry()))
            << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
            << window.frameGeometry().width() << "x" << window.frameGeometry().height();
        EXPECT_GE(window.width(), 720);
        EXPECT_GE(window.height(), 480);
    }
}

// Window > Show Main Window (Ctrl+0) from another of the application's windows
// brings the main window back after it was closed.
TEST(MainWindowTest, ShowMainWindowReopensAClosedWindow) {
    Models m;
    MainWindow window(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), false);
    auto* showMain = window.findChild<QAction*>("main.showMainWindow");
    ASSERT_NE(showMain, nullptr);
    EXPECT_EQ(showMain->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
    QWidget settings; // another window of the application, as the shell adds it there
    settings.addAction(showMain);
    window.show();
    settings.show();
    window.close();
    ASSERT_FALSE(window.isVisible());
    settings.activateWindow(); // shortcuts go to the active window
    ASSERT_TRUE(QTest::qWaitForWindowActive(&settings));
    QTest::keyClick(&settings, Qt::Key_0, Qt::ControlModifier);
    EXPECT_TRUE(window.isVisible());

    window.showMinimized();
    showMain->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

TEST(MainWindowTest, OnboardingIsRequestedOnceAndOnlyWhenRequired) {
    for (const bool required : {true, false}) {
        Models m;
        MainWindow window(m.now, m.historyVM, m.logVM, m.dir.filePath("logs"), required);
        int requests = 0;
        QObject::connect(&window, &MainWindow::onboardingRequested, [&] { ++requests; });
        window.show();
        QCoreApplication::processEvents();
        window.hide();
        window.select(MainWindow::Tab::history);
        window.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(requests, required ? 1 : 0) << required;
    }
}

} // namespace
