/*
 * Hosts the onboarding wizard in a fixed-size window: a stacked widget with one page per step, a
 * map from step to page, and a footer of Back, Next, Just open settings and Start polling now. The
 * view model owns the current step and the rules for moving on. This window follows stepChanged
 * through showModelStep, recomputes the buttons whenever an input that canAdvance reads changes,
 * and forwards Back and Next to the model. The two Done buttons run finishWith, which applies the
 * settings through the model and shows any failure on the Done page. On success it calls the
 * shell's callback and closes the window.
 */
#include "views/onboarding/OnboardingWindow.h"

#include "common/WindowAccessibility.h"
#include "views/onboarding/DoneStep.h"
#include "views/onboarding/IdentityStep.h"
#include "views/onboarding/ServerURLStep.h"
#include "views/onboarding/TokenStep.h"
#include "views/onboarding/WelcomeStep.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

OnboardingWindow::OnboardingWindow(OnboardingViewModel& viewModel,
                                   std::function<void(bool)> onFinished, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_viewModel(viewModel)
    , m_onFinished(std::move(onFinished))
    , m_pages(new QStackedWidget())
    , m_doneStep(new DoneStep())
    , m_back(new QPushButton(QStringLiteral("Back")))
    , m_next(new QPushButton(QStringLiteral("Next")))
    , m_openSettings(new QPushButton(QStringLiteral("Just open settings")))
    , m_startPolling(new QPushButton(QStringLiteral("Start polling now"))) {
    setObjectName(QStringLiteral("onboarding"));
    setWindowTitle(QStringLiteral("Welcome to Kestrel Worker"));
    WindowAccessibility::install();
    setFixedSize(fixedWidth, fixedHeight);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("onboarding.window"));
    outer->addWidget(content);

    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_pages->setObjectName(QStringLiteral("onboarding.steps"));
    // The list order is the page order in the stacked widget; m_pageOf lets showStep find a page
    // by its step rather than by its index.
    const QList<std::pair<Step, QWidget*>> pages = {
        {Step::welcome, new WelcomeStep()},
        {Step::serverURL, new ServerURLStep(m_viewModel)},
        {Step::token, new TokenStep(m_viewModel)},
        {Step::identity, new IdentityStep(m_viewModel)},
        {Step::done, m_doneStep},
    };
    for (const auto& [step, page] : pages) {
        m_pages->addWidget(page);
        m_pageOf.insert(step, page);
    }
    column->addWidget(m_pages, 1);

    auto* divider = new QFrame();
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* footer = new QHBoxLayout();
    const int padding = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    footer->setContentsMargins(padding, padding, padding, padding);
    footer->setSpacing(12);
    m_back->setObjectName(QStringLiteral("onboarding.back"));
    footer->addWidget(m_back);
    footer->addStretch(1);
    m_openSettings->setObjectName(QStringLiteral("onboarding.openSettings"));
    footer->addWidget(m_openSettings);
    // Return is the default action: Next, or on the last page "Start polling now".
    // A hidden or disabled button's shortcut does not fire.
    m_startPolling->setObjectName(QStringLiteral("onboarding.startPolling"));
    m_startPolling->setShortcut(QKeySequence(Qt::Key_Return));
    footer->addWidget(m_startPolling);
    m_next->setObjectName(QStringLiteral("onboarding.next"));
    // showButtons never shows Next and Start polling together, so the two never compete for the
    // shared Return shortcut.
    m_next->setShortcut(QKeySequence(Qt::Key_Return));
    footer->addWidget(m_next);
    column->addLayout(footer);

    connect(m_back, &QPushButton::clicked, &m_viewModel, &OnboardingViewModel::back);
    connect(m_next, &QPushButton::clicked, &m_viewModel, &OnboardingViewModel::next);
    connect(m_startPolling, &QPushButton::clicked, this, [this] { finishWith(true); });
    connect(m_openSettings, &QPushButton::clicked, this, [this] { finishWith(false); });

    // canAdvance reads the step, the URL, the test result and the worker name.
    connect(&m_viewModel, &OnboardingViewModel::stepChanged, this,
            &OnboardingWindow::showModelStep);
    connect(&m_viewModel, &OnboardingViewModel::serverURLStringChanged, this,
            &OnboardingWindow::showButtons);
    connect(&m_viewModel, &OnboardingViewModel::testResultChanged, this,
            &OnboardingWindow::showButtons);
    connect(&m_viewModel, &OnboardingViewModel::workerNameChanged, this,
            &OnboardingWindow::showButtons);
    showModelStep();
}

void OnboardingWindow::showStep(Step step) {
    // The buttons follow this shown step, so it is stored before showButtons runs.
    m_shownStep = step;
    QWidget* page = m_pageOf.value(step);
    m_pages->setCurrentWidget(page);
    showButtons();
    // Typing can start at once: the step's field, else the button Return presses.
    if (auto* field = page->findChild<QLineEdit*>()) {
        field->setFocus();
    } else if (m_next->isVisible()) {
        m_next->setFocus();
    } else {
        m_startPolling->setFocus();
    }
}

void OnboardingWindow::showModelStep() {
    // Clears a failure from an earlier finish attempt whenever the step changes.
    m_doneStep->showFailure(QString());
    showStep(m_viewModel.step());
}

void OnboardingWindow::showButtons() {
    const bool onDone = m_shownStep == Step::done;
    m_back->setVisible(m_shownStep == Step::serverURL || m_shownStep == Step::token ||
                       m_shownStep == Step::identity);
    // While settings are being applied, the navigation and finish buttons are disabled so the
    // operator cannot leave or start a second finish.
    m_back->setEnabled(!m_finishing);
    m_next->setVisible(!onDone);
    // Judged on the model's own step, so a page shown for a picture never lets
    // the operator past a step the model does not allow.
    m_next->setEnabled(m_viewModel.step() == m_shownStep && m_viewModel.canAdvance());
    m_openSettings->setVisible(onDone);
    m_openSettings->setEnabled(!m_finishing);
    m_startPolling->setVisible(onDone);
    m_startPolling->setEnabled(!m_finishing);
}

QCoro::Task<void> OnboardingWindow::finishWith(bool startPolling) {
    // A second press during an apply is ignored: only one finish runs at a time.
    if (m_finishing) {
        co_return;
    }
    try {
        // The guarded pointer tells, after the co_await, whether the window still exists.
        QPointer<OnboardingWindow> self(this);
        m_finishing = true;
        m_doneStep->showFailure(QString());
        showButtons();
        QString failure;
        // The lambda writes into the coroutine's own local, which lives until the task ends; the
        // connection is made with this window as its context.
        const auto failed =
            connect(&m_viewModel, &OnboardingViewModel::finishFailed, this,
                    [&failure](const QString& description) { failure = description; });
        // Held here: the shell's callback must run even if this window goes away
        // while the settings are being applied.
        const std::function<void(bool)> onFinished = m_onFinished;
        const bool applied = co_await m_viewModel.finish();
        if (self) {
            disconnect(failed);
            m_finishing = false;
        }
        if (!applied) {
            // Nothing was applied: onboarding is not over, so the operator stays here.
            if (self) {
                // If the model reported no reason, a generic text is shown so the failure is never
                // blank.
                m_doneStep->showFailure(failure.isEmpty() ? QStringLiteral("settings not applied")
                                                          : failure);
                showButtons();
            }
            co_return;
        }
        if (onFinished) {
            onFinished(startPolling);
        }
        if (!self) {
            co_return;
        }
        // Buttons are redrawn with m_finishing cleared before the window closes.
        showButtons();
        close();
        if (!startPolling) {
            // Emitted only after close, so settings open once the wizard is gone.
            emit openSettingsRequested();
        }
    } catch (...) {
        // A fire-and-forget task: nothing may escape it.
    }
}
