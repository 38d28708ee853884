/*
 * Builds the fixed-size settings window from four panes, each wrapped by scrolling() in a page. In
 * each page the pane sits in a scroll area, and the pane's Save row, if it has one, sits below
 * that area and outside the scroll. The order in which tabs are added fixes the meaning of Tab,
 * because selectTab and currentTab cast between Tab and the tab index directly. Escape and Ctrl+W
 * close the window and save nothing.
 */
#include "views/settings/SettingsWindow.h"

#include "common/FocusRing.h"
#include "common/Symbols.h"
#include "common/WindowAccessibility.h"
#include "views/settings/AccountPane.h"
#include "views/settings/GeneralPane.h"
#include "views/settings/ProcessingPane.h"
#include "views/settings/SaveRow.h"
#include "views/settings/UpdatesPane.h"

#include <QScrollArea>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// A pane taller than the fixed window scrolls rather than being squeezed until
// its rows overlap; one that fits shows no scroll bar. Its Save row stays in
// view below the scrolling part.
QWidget* scrolling(QWidget* pane) {
    auto* page = new QWidget();
    page->setObjectName(pane->objectName() + QStringLiteral(".page"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* area = new QScrollArea();
    area->setObjectName(pane->objectName() + QStringLiteral(".scroll"));
    area->setFrameShape(QFrame::NoFrame);
    FocusRing::install(area);
    // The area is resizable, so a pane shorter than the viewport stretches to fill it and shows no
    // scroll bar. Horizontal scrolling is off, so only the height can overflow.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Only a direct child counts. It leaves the pane's layout before the pane goes into the scroll
    // area, so the column below can hold it. A pane without one scrolls as a whole.
    SaveRow* save = pane->findChild<SaveRow*>(QString(), Qt::FindDirectChildrenOnly);
    if (save != nullptr) {
        pane->layout()->removeWidget(save);
    }
    area->setWidget(pane);
    // Neither the viewport nor the pane paints a background, so the page shows through and the
    // scrolling part matches the Save row below it.
    area->viewport()->setAutoFillBackground(false);
    pane->setAutoFillBackground(false);
    // Stretch 1 gives the scroll area all the height that the Save row does not take.
    column->addWidget(area, 1);
    if (save != nullptr) {
        // The pane keeps its layout after losing the row. Its side and bottom margins line the
        // Save row up with the pane's rows, and the top margin is zero because the row sits
        // directly under the scroll area.
        const QMargins margins = pane->layout()->contentsMargins();
        save->setContentsMargins(margins.left(), 0, margins.right(), margins.bottom());
        column->addWidget(save);
    }
    return page;
}

} // namespace

SettingsWindow::SettingsWindow(SettingsBinding& binding, AccountPaneModel& account,
                               UpdaterServicing& updater, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_tabs(new QTabWidget())
    , m_general(new GeneralPane(binding))
    , m_processing(new ProcessingPane(binding))
    , m_account(new AccountPane(account))
    , m_updates(new UpdatesPane(updater)) {
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(QStringLiteral("Kestrel Worker Settings"));
    WindowAccessibility::install();
    setAccessibleDescription(QStringLiteral(
        "The worker's name and server, processing limits, worker token and updates"));
    // The window size never changes, which is why a pane taller than the window needs scrolling().
    setFixedSize(fixedWidth, fixedHeight);

    auto* layout = new QVBoxLayout(this);
    m_tabs->setObjectName(QStringLiteral("settings.tabs"));
    m_tabs->setDocumentMode(true);
    // selectTab and currentTab cast Tab straight to and from the tab index, so the order of these
    // four addTab calls must match Tab's values.
    m_tabs->addTab(scrolling(m_general), Symbols::icon(QStringLiteral("gear")),
                   QStringLiteral("General"));
    m_tabs->addTab(scrolling(m_processing), Symbols::icon(QStringLiteral("cpu")),
                   QStringLiteral("Processing"));
    m_tabs->addTab(scrolling(m_account), Symbols::icon(QStringLiteral("person.circle")),
                   QStringLiteral("Account"));
    m_tabs->addTab(scrolling(m_updates), Symbols::icon(QStringLiteral("arrow.down.circle")),
                   QStringLiteral("Updates"));
    layout->addWidget(m_tabs);

    // Nothing here is lost by closing: edits stay in the shared draft.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        // Each shortcut is parented to the window, so it fires wherever focus is inside the window
        // and is deleted with it.
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
}

void SettingsWindow::selectTab(Tab tab) {
    m_tabs->setCurrentIndex(static_cast<int>(tab));
}

SettingsWindow::Tab SettingsWindow::currentTab() const {
    return static_cast<Tab>(m_tabs->currentIndex());
}
