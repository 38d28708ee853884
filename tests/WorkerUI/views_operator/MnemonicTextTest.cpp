// Texts that hold an "&" are drawn as written wherever a widget would take it
// as a keyboard mnemonic: the tray's menu and panel, the Now tab, the main
// window's own menus.
#include "DrawnText.h"
#include "ViewModelFakes.h"
#include "history/HistoryTabViewModel.h"
#include "log/LogTabViewModel.h"
#include "logging/LogStore.h"
#include "now/NowTabViewModel.h"
#include "records/JobHistoryStore.h"
#include "views/mainwindow/MainWindow.h"
#include "views/menubar/MenuBarExtra.h"
#include "views/menubar/MenuBarPopoverView.h"

#include <QAbstractButton>
#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kErrorText = QStringLiteral("R&D proxy refused the claim");

ActiveJob job(const QString& id, const QString& fileName) {
    ActiveJob j;
    j.id = id;
    j.fileName = fileName;
    j.jobType = JobRecord::JobType::preview;
    j.state = JobRecord::State::encoding;
    j.percent = 40;
    j.startedAt = QDateTime::currentDateTimeUtc();
    return j;
}

// Every button and menu item under `root` that is not a menu bar's own title
// (those carry their mnemonic on purpose), with its text.
QList<QPair<QString, QString>> clickableTexts(const QWidget& root) {
    QList<QPair<QString, QString>> texts;
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
        texts.append({button->objectName(), button->text()});
    }
    for (const QMenu* menu : root.findChildren<QMenu*>()) {
        for (const QAction* action : menu->actions()) {
            if (!action->isSeparator() && action->menu() == nullptr) {
                texts.append({action->objectName(), action->text()});
            }
        }
    }
    return texts;
}

} // namespace

TEST(MnemonicTextTest, TextsWithAnAmpersandAreDrawnAsWrittenAndMarkNoMnemonic) {
    vmtest::FakeEngine engine;
    engine.current = EngineStatus::error(kErrorText);
    engine.jobs = {job("a", QStringLiteral("Tom & Jerry.mov"))};
    NowTabViewModel nowVM(engine, 2);
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    JobHistoryStore history(temp.filePath("history.sqlite"));
    HistoryTabViewModel historyVM(history);
    LogStore logs(temp.filePath("logs"), 100, 14);
    LogTabViewModel logVM(logs, 100);
    const QString pill = QStringLiteral("Error: ") + kErrorText;
    ASSERT_EQ(nowVM.pillText(), pill);

    MenuBarExtra tray(
        nowVM, [] {}, [] {});
    QMenu* menu = tray.trayIcon().contextMenu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow(); // fills the status line as opening the menu does
    ASSERT_FALSE(menu->actions().isEmpty());
    const QString status = menu->actions().constFirst()->text();
    EXPECT_EQ(kwtest::drawnText(status), pill);
    EXPECT_TRUE(QKeySequence::mnemonic(status).isEmpty()) << status.toStdString();

    MainWindow window(nowVM, historyVM, logVM, temp.filePath("logs"), false);
    window.show();
    MenuBarPopoverView& panel = tray.panel();
    panel.rebuildIfStale();
    const QList<const QWidget*> roots = {menu, &panel, &window};
    for (const QWidget* root : roots) {
        QList<QPair<QString, QString>> texts = clickableTexts(*root);
        for (const QAction* action : root->actions()) {
            texts.append({action->objectName(), action->text()});
        }
        for (const auto& [name, text] : texts) {
            SCOPED_TRACE(name.toStdString() + ": " + text.toStdString());
            EXPECT_TRUE(QKeySequence::mnemonic(text).isEmpty());
        }
    }
}
