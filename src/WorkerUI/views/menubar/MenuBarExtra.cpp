/*
 * Puts the worker in the system tray as an icon drawn for the Now view model's state, a tooltip
 * carrying the status text, a context menu of status and controls, and a popup panel opened by a
 * plain click. The menu's texts and visibility are computed from the view model just before it
 * opens. The icon and tooltip follow each status or job-list change through refresh(), which emits
 * stateChanged only when the icon state differs from the last one. The panel is created on its
 * first click, and neither it nor the menu has a Qt parent, so the destructor deletes both.
 */
#include "views/menubar/MenuBarExtra.h"

#include "common/Mnemonics.h"
#include "engine/EngineControlling.h"
#include "now/NowTabViewModel.h"
#include "views/menubar/MenuBarPopoverView.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

MenuBarExtra::MenuBarExtra(NowTabViewModel& viewModel, std::function<void()> onOpenMainWindow,
                           std::function<void()> onQuit, QObject* parent)
    : QObject(parent)
    , m_viewModel(viewModel)
    , m_onOpenMainWindow(std::move(onOpenMainWindow))
    , m_onQuit(std::move(onQuit))
    , m_tray(new QSystemTrayIcon(this))
    , m_menu(new QMenu()) {
    m_tray->setObjectName(QStringLiteral("menuBar.icon"));
    // Trays whose click opens nothing still offer this menu.
    QAction* status = m_menu->addAction(QString());
    // A heading for the status, not something to click.
    status->setEnabled(false);
    m_menu->addSeparator();
    QAction* pause = m_menu->addAction(QString());
    pause->setObjectName(QStringLiteral("menuBar.menu.pause"));
    QAction* finishThenPause = m_menu->addAction(QStringLiteral("Finish Jobs, Then Pause"));
    finishThenPause->setObjectName(QStringLiteral("menuBar.menu.finishThenPause"));
    QAction* open = m_menu->addAction(QStringLiteral("Open Main Window"));
    m_menu->addSeparator();
    QAction* quitWhenFinished = m_menu->addAction(QStringLiteral("Quit When Jobs Finish"));
    quitWhenFinished->setObjectName(QStringLiteral("menuBar.menu.quitWhenFinished"));
    QAction* quit = m_menu->addAction(QStringLiteral("Quit"));
    connect(m_menu, &QMenu::aboutToShow, this,
            [this, status, pause, finishThenPause, quitWhenFinished] {
                status->setText(Mnemonics::literal(m_viewModel.pillText()));
                // The Now tab's word for the same action.
                pause->setText(m_viewModel.mainButtonTitle());
                const bool draining = m_viewModel.drain() != NowTabViewModel::Drain::none;
                // Finish Jobs, Then Pause is hidden while any drain runs. Quit When Jobs Finish
                // stays available during a drain other than Drain::thenQuit.
                finishThenPause->setVisible(m_viewModel.offersDrain() && !draining);
                quitWhenFinished->setVisible(m_viewModel.offersQuitWhenJobsFinish() &&
                                             m_viewModel.drain() !=
                                                 NowTabViewModel::Drain::thenQuit);
            });
    connect(finishThenPause, &QAction::triggered, &m_viewModel,
            &NowTabViewModel::finishJobsThenPause);
    connect(quitWhenFinished, &QAction::triggered, &m_viewModel,
            &NowTabViewModel::quitWhenJobsFinish);
    connect(pause, &QAction::triggered, &m_viewModel, &NowTabViewModel::pressMainButton);
    connect(open, &QAction::triggered, this, [this] { m_onOpenMainWindow(); });
    connect(quit, &QAction::triggered, this, [this] { m_onQuit(); });
    // The tray shows this menu on its own; the activated handler below does not open it.
    m_tray->setContextMenu(m_menu);
    connect(m_tray, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a plain click opens the panel; other activation reasons are ignored here.
                if (reason == QSystemTrayIcon::Trigger) {
                    showPanel();
                }
            });

    connect(&m_viewModel, &NowTabViewModel::statusChanged, this, &MenuBarExtra::refresh);
    connect(&m_viewModel, &NowTabViewModel::activeJobsChanged, this, &MenuBarExtra::refresh);
    // Drawn before refresh(), which returns early when the computed state equals the default
    // m_state and would otherwise leave the tray without an icon.
    m_tray->setIcon(MenuBarStatusIcon::render(m_state));
    refresh();
    m_tray->show();
}

MenuBarExtra::~MenuBarExtra() {
    // Neither has a QObject parent, so nothing else deletes them.
    delete m_panel;
    delete m_menu;
}

MenuBarPopoverView& MenuBarExtra::panel() {
    if (!m_panel) {
        // Both callbacks hide the panel first, so it does not stay over the main window or linger
        // while quitting.
        m_panel = new MenuBarPopoverView(
            m_viewModel,
            [this] {
                m_panel->hide();
                m_onOpenMainWindow();
            },
            [this] {
                m_panel->hide();
                m_onQuit();
            });
        // As a popup, it closes when a click lands outside it.
        m_panel->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    }
    return *m_panel;
}

void MenuBarExtra::showPanel() {
    MenuBarPopoverView& view = panel();
    // Rebuilt before adjustSize so the size used for placing it already counts the current job
    // rows; the rebuild in its showEvent would come after the move.
    view.rebuildIfStale();
    view.adjustSize();
    // Under the icon when the tray says where it is, else at the pointer.
    QRect anchor = m_tray->geometry();
    if (!anchor.isValid()) {
        anchor = QRect(QCursor::pos(), QSize(1, 1));
    }
    // Example: an icon centred at x 1000 with its bottom at 24 and a 300-wide panel give (850,
    // 28).
    QPoint position(anchor.center().x() - view.width() / 2, anchor.bottom() + 4);
    if (const QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
        const QRect area = screen->availableGeometry();
        // A tray at the bottom: an icon whose top is at 1056 with a 200-high panel puts it at y
        // 852 instead.
        if (position.y() + view.height() > area.bottom()) {
            position.setY(anchor.top() - view.height() - 4); // a tray at the bottom
        }
        // Keeps the panel within the screen's left and right edges.
        position.setX(std::clamp(position.x(), area.left(), area.right() - view.width()));
    }
    view.move(position);
    view.show();
    view.raise();
    view.activateWindow();
}

void MenuBarExtra::refresh() {
    const MenuBarStatusIcon::State next =
        MenuBarStatusIcon::iconState(m_viewModel.pillKind(), m_viewModel.activeJobs().size());
    // The tooltip is set on every call, as the status text can change while the icon state stays
    // the same.
    m_tray->setToolTip(QStringLiteral("Kestrel Worker — ") + m_viewModel.pillText());
    if (next == m_state) {
        return;
    }
    m_state = next;
    m_tray->setIcon(MenuBarStatusIcon::render(m_state));
    emit stateChanged(m_state);
}
