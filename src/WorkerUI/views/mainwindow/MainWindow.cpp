/*
 * Builds the main window: a horizontal splitter with a sidebar listing the three tabs and, beside
 * it, the chosen tab's view, which is built anew from its view model on every switch. Sidebar
 * changes go through select(), which records m_selection and calls showDetail() to build the new
 * view and swap it into splitter slot 1. Geometry and sidebar width are read from the optional
 * QSettings in the constructor and fitted to the screen. They are written back when the program
 * hides the window, when it is destroyed while visible, or when the shell asks.
 */
#include "views/mainwindow/MainWindow.h"

#include "common/FocusRing.h"
#include "common/Symbols.h"
#include "views/history/HistoryTabView.h"
#include "views/log/LogTabView.h"
#include "views/now/NowTabView.h"

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QShowEvent>
#include <QSplitter>
#include <QTimer>
#include <algorithm>

namespace {
constexpr int kSidebarMinimum = 160;
constexpr int kSidebarIdeal = 180;
const QString kGeometryKey = QStringLiteral("mainWindow/geometry");
const QString kSidebarKey = QStringLiteral("mainWindow/sidebarWidth");
// The order is the sidebar's row order, and code here treats a row index and static_cast<int>(tab)
// as the same number, so it must follow Tab's declaration order.
constexpr MainWindow::Tab kTabs[] = {MainWindow::Tab::now, MainWindow::Tab::history,
                                     MainWindow::Tab::log};
} // namespace

QString MainWindow::title(Tab tab) {
    switch (tab) {
    case Tab::now:
        return QStringLiteral("Now");
    case Tab::history:
        return QStringLiteral("History");
    case Tab::log:
        return QStringLiteral("Log");
    }
    return {};
}

QString MainWindow::systemImage(Tab tab) {
    switch (tab) {
    case Tab::now:
        return QStringLiteral("circle.fill");
    case Tab::history:
        return QStringLiteral("list.bullet.rectangle");
    case Tab::log:
        return QStringLiteral("doc.text");
    }
    return {};
}

MainWindow::MainWindow(NowTabViewModel& nowVM, HistoryTabViewModel& historyVM,
                       LogTabViewModel& logVM, QString logDirectory, bool requiresOnboarding,
                       QSettings* windowState, QWidget* parent)
    : QMainWindow(parent)
    , m_nowVM(nowVM)
    , m_historyVM(historyVM)
    , m_logVM(logVM)
    , m_logDirectory(std::move(logDirectory))
    , m_requiresOnboarding(requiresOnboarding)
    , m_splitter(new QSplitter(Qt::Horizontal, this))
    , m_sidebar(new QListWidget(m_splitter))
    , m_windowState(windowState)
    , m_showMainWindow(new QAction(QStringLiteral("Show Main Window"), this)) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Kestrel Worker"));
    setMinimumSize(720, 480);
    resize(860, 560);

    m_sidebar->setObjectName(QStringLiteral("main.sidebar"));
    m_sidebar->setAccessibleName(QStringLiteral("Sections"));
    m_sidebar->setAccessibleDescription(
        QStringLiteral("What the window shows: the jobs now, their history, or the log"));
    m_sidebar->setMinimumWidth(kSidebarMinimum);
    m_sidebar->setIconSize(QSize(16, 16));
    m_sidebar->setFrameShape(QFrame::NoFrame);
    FocusRing::install(m_sidebar);
    // Each row keeps its Tab as an int under Qt::UserRole and gets a fixed height of 30.
    for (const Tab tab : kTabs) {
        auto* item = new QListWidgetItem(Symbols::icon(systemImage(tab)), title(tab), m_sidebar);
        item->setData(Qt::UserRole, static_cast<int>(tab));
        item->setSizeHint(QSize(0, 30));
    }
    // Done before the currentRowChanged connection below, so it calls no select(); the first view
    // comes from showDetail() with m_selection's default, Tab::now.
    m_sidebar->setCurrentRow(0);
    m_splitter->addWidget(m_sidebar);
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setStretchFactor(0, 0);
    setCentralWidget(m_splitter);
    // The detail must be in the splitter before setSizes, which needs two entries; with the
    // default width of 860 the sizes are {180, 680}.
    showDetail();
    m_splitter->setSizes({kSidebarIdeal, width() - kSidebarIdeal});
    if (m_windowState) {
        // A restored geometry replaces the default 860x560. The saved sidebar width, or 180 when
        // none is stored, is then split off the restored width: 220 in a 1000-wide window gives
        // {220, 780}.
        restoreGeometry(m_windowState->value(kGeometryKey).toByteArray());
        const int sidebar = m_windowState->value(kSidebarKey, kSidebarIdeal).toInt();
        m_splitter->setSizes({sidebar, width() - sidebar});
    }
    // Runs after the restore, since the saved size may come from a larger screen.
    fitToScreen();

    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        // The row is -1 when the list has no current item; without this guard kTabs would be
        // indexed at -1.
        if (row >= 0) {
            select(kTabs[row]);
        }
    });

    QMenu* windowMenu = menuBar()->addMenu(QStringLiteral("&Window"));
    m_showMainWindow->setObjectName(QStringLiteral("main.showMainWindow"));
    m_showMainWindow->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    // An application-wide shortcut, so Ctrl+0 also fires while another window of the program is
    // active.
    m_showMainWindow->setShortcutContext(Qt::ApplicationShortcut);
    windowMenu->addAction(m_showMainWindow);
    connect(m_showMainWindow, &QAction::triggered, this, &MainWindow::bringToFront);
}

void MainWindow::bringToFront() {
    // A minimised window is returned to its normal state; show() covers a hidden or closed one.
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void MainWindow::fitToScreen() {
    const QScreen* shownOn = screen();
    // Before the window belongs to a screen there is nothing to fit against.
    if (shownOn == nullptr) {
        return;
    }
    const QRect available = shownOn->availableGeometry();
    // The frame is not known before the window is first shown; the title bar
    // and borders of a usual window manager fit in this much.
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    const QMargins frame =
        isVisible() ? QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                               outer.right() - inner.right(), outer.bottom() - inner.bottom())
                    : QMargins(4, 32, 4, 4);
    // Example: a 1280x800 available area less the guessed frame gives 1272x764, so a saved
    // 1400x900 becomes 1272x764. expandedTo keeps the 720x480 minimum even on a smaller screen,
    // which can then overflow.
    const QSize fitted =
        size().boundedTo(available.size().shrunkBy(frame)).expandedTo(minimumSize());
    if (fitted != size()) {
        resize(fitted);
    }
    // A window never placed (a first run) is left to the window manager.
    if (!testAttribute(Qt::WA_Moved)) {
        return;
    }
    // move() places the frame: keep all of it on the screen.
    const QSize framed = fitted.grownBy(frame);
    // std::max keeps clamp's bounds in order when the framed window is larger than the area, which
    // pins it to the left or top edge.
    const auto clamped = [](int at, int first, int last) {
        return std::clamp(at, first, std::max(first, last));
    };
    // Example: an area whose x runs 0..1279 and a framed width of 900 give a last x of 380, so a
    // window at x 600 moves to 380.
    const QPoint placed(
        clamped(pos().x(), available.left(), available.right() + 1 - framed.width()),
        clamped(pos().y(), available.top(), available.bottom() + 1 - framed.height()));
    if (placed != pos()) {
        move(placed);
    }
}

void MainWindow::select(Tab tab) {
    // A QPointer m_detail becomes null if the view was destroyed, so that case rebuilds even for
    // the same tab.
    if (tab == m_selection && m_detail) {
        return;
    }
    m_selection = tab;
    const int row = static_cast<int>(tab);
    // Setting the row emits currentRowChanged and re-enters select(); m_selection is already set
    // and the old view still exists, so that call returns at once and only one view is built.
    if (m_sidebar->currentRow() != row) {
        m_sidebar->setCurrentRow(row);
    }
    showDetail();
}

MainWindow::~MainWindow() {
    // Quitting with the window open is a way of leaving it too.
    if (isVisible()) {
        saveWindowState();
    }
}

void MainWindow::saveWindowStateIfShown() {
    if (isVisible()) {
        saveWindowState();
    }
}

void MainWindow::saveWindowState() {
    if (m_windowState) {
        m_windowState->setValue(kGeometryKey, saveGeometry());
        // Stores the sidebar's actual width, which the constructor reads back as the splitter's
        // first size.
        m_windowState->setValue(kSidebarKey, m_sidebar->width());
    }
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // Hide events that come from the window system are spontaneous and save nothing; hide() and
    // close() from the program save.
    if (!event->spontaneous()) {
        saveWindowState();
    }
}

void MainWindow::showDetail() {
    QWidget* next = nullptr;
    switch (m_selection) {
    case Tab::now:
        next = new NowTabView(m_nowVM);
        break;
    case Tab::history:
        next = new HistoryTabView(m_historyVM, m_logDirectory);
        break;
    case Tab::log:
        next = new LogTabView(m_logVM, m_logDirectory);
        break;
    }
    if (m_detail) {
        // The sidebar keeps the width it had, whatever the new tab would like;
        // the old tab goes once its events are done.
        const QList<int> sizes = m_splitter->sizes();
        m_splitter->replaceWidget(1, next);
        m_detail->deleteLater();
        m_splitter->setSizes(sizes);
    } else {
        m_splitter->addWidget(next);
        // Only the detail stretches, so a window resize leaves the sidebar's width alone.
        m_splitter->setStretchFactor(1, 1);
    }
    m_detail = next;
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!m_didCheckOnboarding) {
        // Set before the check, so the request goes out at most once per window, even across
        // hiding and showing again.
        m_didCheckOnboarding = true;
        if (m_requiresOnboarding) {
            // After the window is up, so onboarding opens beside it.
            QTimer::singleShot(0, this, &MainWindow::onboardingRequested);
        }
    }
}
