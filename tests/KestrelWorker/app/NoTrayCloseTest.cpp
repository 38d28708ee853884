// Closing the main window on a desktop without a tray (the offscreen platform
// has none): the operator is asked, the answer is kept, and a notification
// says how to get the window back. The real interface over a real engine
// graph; the desktop's notification service is stood in for.
#include "../ShellTestDoubles.h"
#include "RunTask.h"
#include "app/AppDependencies.h"
#include "app/UserInterface.h"
#include "health/SystemClock.h"
#include "updates/SoftwareUpdateService.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class NoTrayClose : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "this test needs no tray";
        ASSERT_TRUE(m_home.isValid());
        EngineGraph::Options options;
        options.settingsFile = m_home.filePath("KestrelWorker.conf");
        options.dataDirectory = m_home.filePath("data");
        options.logDirectory = m_home.filePath("logs");
        options.fixedToken = QStringLiteral("token");
        const QString scratch = m_home.filePath("scratch");
        options.overrideSettings = [scratch](Settings& s) {
            s.scratchDirectory = scratch;
            s.autoStartPollingOnLaunch = false;
        };
        m_updatePreferences =
            std::make_unique<QSettings>(m_home.filePath("updates.conf"), QSettings::NativeFormat);
        auto updater = std::make_unique<SoftwareUpdateService>(
            QUrl(), QStringLiteral("0.1.0"), &m_updateNetwork, m_updatePreferences.get(), m_clock,
            [](const UpdateCheckResult&) {});
        m_deps = kwtest::runTask(AppDependencies::bootstrap(std::move(updater), options));
    }

    std::unique_ptr<UserInterface> makeInterface() {
        auto ui = std::make_unique<UserInterface>(
            *m_deps, [this] { ++m_quits; }, [] {}, nullptr, std::function<void()>{}, &m_notifier);
        ui->present(false);
        return ui;
    }

    QString remembered() {
        return QSettings(m_home.filePath("KestrelWorker.conf"), QSettings::NativeFormat)
            .value(UserInterface::closeWithoutTrayKey())
            .toString();
    }

    static void answer(QMessageBox* question, const char* button) {
        auto* chosen = question->findChild<QAbstractButton*>(QString::fromLatin1(button));
        ASSERT_NE(chosen, nullptr) << button;
        chosen->click();
    }

    QTemporaryDir m_home;
    QNetworkAccessManager m_updateNetwork;
    std::unique_ptr<QSettings> m_updatePreferences;
    SystemClock m_clock;
    std::unique_ptr<AppDependencies> m_deps;
    kwtest::RecordingNotifier m_notifier;
    int m_quits = 0;
};

} // namespace

TEST_F(NoTrayClose, KeepRunningIsAskedRememberedAndTold) {
    std::unique_ptr<UserInterface> ui = makeInterface();
    QWidget* window = ui->mainWindow();
    ASSERT_TRUE(window->isVisible());

    window->close();
    QMessageBox* question = ui->backgroundQuestion();
    ASSERT_NE(question, nullptr) << "closed without asking";
    EXPECT_TRUE(window->isVisible()); // held until answered
    EXPECT_EQ(question->text(), "Keep working in the background?");
    EXPECT_TRUE(question->checkBox()->isChecked());
    answer(question, "backgroundQuestion.keepRunning");
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(m_quits, 0);
    EXPECT_EQ(remembered(), "keepRunning");
    ASSERT_EQ(m_notifier.posts->size(), 1);
    EXPECT_TRUE(m_notifier.posts->at(0).second.contains("Start Kestrel Worker again"))
        << m_notifier.posts->at(0).second.toStdString();

    // What a second launch does: the window comes back.
    ui->bringMainWindowToFront();
    EXPECT_TRUE(window->isVisible());
    // Remembered: no second question, and told once a run.
    window->close();
    EXPECT_EQ(ui->backgroundQuestion(), nullptr);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(m_notifier.posts->size(), 1);

    // Remembered across runs as well.
    ui.reset();
    std::unique_ptr<UserInterface> next = makeInterface();
    next->mainWindow()->close();
    EXPECT_EQ(next->backgroundQuestion(), nullptr);
    EXPECT_FALSE(next->mainWindow()->isVisible());
}

TEST_F(NoTrayClose, QuitGoesThroughTheQuitPathAndOnlyWhenRemembered) {
    std::unique_ptr<UserInterface> ui = makeInterface();
    QWidget* window = ui->mainWindow();

    // Not remembered: asked again next time.
    window->close();
    ASSERT_NE(ui->backgroundQuestion(), nullptr);
    ui->backgroundQuestion()->checkBox()->setChecked(false);
    answer(ui->backgroundQuestion(), "backgroundQuestion.quit");
    EXPECT_EQ(m_quits, 1);
    EXPECT_TRUE(window->isVisible()); // the quit path decides, and may be cancelled
    EXPECT_EQ(remembered(), "");
    EXPECT_TRUE(m_notifier.posts->isEmpty());

    window->close();
    ASSERT_NE(ui->backgroundQuestion(), nullptr);
    answer(ui->backgroundQuestion(), "backgroundQuestion.quit");
    EXPECT_EQ(m_quits, 2);
    EXPECT_EQ(remembered(), "quit");
    // Remembered: closing quits without asking.
    window->close();
    EXPECT_EQ(ui->backgroundQuestion(), nullptr);
    EXPECT_EQ(m_quits, 3);
    EXPECT_TRUE(window->isVisible());
}
