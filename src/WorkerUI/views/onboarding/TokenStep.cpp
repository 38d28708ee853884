/*
 * Builds the onboarding step where the worker token is pasted and the connection is tested with
 * it. The field writes through setToken and the button starts testConnection. The view model's
 * tokenChanged, isTestingChanged and testResultChanged come back through showToken and showTest.
 * showToken always ends in showTest, so its one call at construction sets the field, button, busy
 * bar and result line together.
 */
#include "views/onboarding/TokenStep.h"

#include "common/Fonts.h"
#include "onboarding/OnboardingViewModel.h"
#include "views/onboarding/StepLayout.h"
#include "views/settings/DetachedTask.h"
#include "views/settings/FormStyle.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

TokenStep::TokenStep(OnboardingViewModel& viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_field(new QLineEdit(this))
    , m_test(new QPushButton(QStringLiteral("Test connection"), this))
    , m_progress(new QProgressBar(this))
    , m_result(new QLabel(this)) {
    setObjectName(QStringLiteral("onboarding.step.token"));
    QVBoxLayout* column = StepLayout::install(this);

    auto* title = new QLabel(QStringLiteral("Worker token"), this);
    title->setFont(FormStyle::title2());
    column->addWidget(title);

    m_field->setObjectName(QStringLiteral("onboarding.token"));
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setPlaceholderText(QStringLiteral("Paste worker token"));
    m_field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                 Qt::ImhNoAutoUppercase);
    column->addWidget(m_field);
    title->setBuddy(m_field); // the field's name for screen readers

    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    m_test->setObjectName(QStringLiteral("onboarding.testConnection"));
    m_test->setAutoDefault(false);
    m_test->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    row->addWidget(m_test);
    // A busy bar: the test has no measurable progress.
    m_progress->setObjectName(QStringLiteral("onboarding.testProgress"));
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(48, 10);
    row->addWidget(m_progress);
    m_result->setObjectName(QStringLiteral("onboarding.testResult"));
    m_result->setFont(Fonts::caption());
    m_result->setTextFormat(Qt::PlainText);
    // Long failure descriptions wrap beside the button, in room kept for two
    // lines (the whole text is in the tooltip): nothing moves when it appears.
    m_result->setWordWrap(true);
    // Room for exactly two lines plus two pixels: with a line spacing of 16 the label is 34 high,
    // whatever it holds.
    m_result->setFixedHeight(2 * QFontMetrics(m_result->font()).lineSpacing() + 2);
    m_result->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // While hidden, the busy bar and the result still keep their size, so the row does not shift
    // as a test starts and ends.
    for (QWidget* comesAndGoes :
         {static_cast<QWidget*>(m_progress), static_cast<QWidget*>(m_result)}) {
        QSizePolicy policy = comesAndGoes->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        comesAndGoes->setSizePolicy(policy);
    }
    row->addWidget(m_result, 1);
    column->addLayout(row);

    StepLayout::finish(column);

    connect(m_field, &QLineEdit::textChanged, &m_viewModel, &OnboardingViewModel::setToken);
    // The click only starts the test; its progress and outcome reach this step through the view
    // model's signals connected below.
    connect(m_test, &QPushButton::clicked, this,
            [this] { detachTask(m_viewModel.testConnection()); });
    connect(&m_viewModel, &OnboardingViewModel::tokenChanged, this, &TokenStep::showToken);
    connect(&m_viewModel, &OnboardingViewModel::isTestingChanged, this, &TokenStep::showTest);
    connect(&m_viewModel, &OnboardingViewModel::testResultChanged, this, &TokenStep::showTest);
    showToken();
}

void TokenStep::showToken() {
    // Equal text is left alone, so an echo does not move the cursor.
    if (m_field->text() != m_viewModel.token()) {
        m_field->setText(m_viewModel.token());
    }
    showTest();
}

void TokenStep::showTest() {
    // A disabled button gives its focus away, to Back at worst: keep it in the
    // step while the test runs and give it back afterwards.
    const bool enabled = m_viewModel.canTestConnection();
    if (!enabled && m_test->hasFocus()) {
        m_field->setFocus();
        // True only when the button lost its enabled state because a test is running; disabling it
        // for another reason gives no focus back later.
        m_focusAfterTest = m_viewModel.isTesting();
    }
    m_test->setEnabled(enabled);
    // Example: Test is pressed from the keyboard, the field takes the focus and the flag is set;
    // when the test ends the button is enabled and, if the focus is still in the field, it gets
    // the focus back.
    if (enabled && m_focusAfterTest) {
        m_focusAfterTest = false;
        if (m_field->hasFocus()) {
            m_test->setFocus();
        }
    }
    m_progress->setVisible(m_viewModel.isTesting());
    const auto& result = m_viewModel.testResult();
    m_result->setVisible(result.has_value());
    if (result) {
        m_result->setText(result->text());
        // The tooltip carries the full text that two wrapped lines may cut off.
        m_result->setToolTip(result->text());
        FormStyle::setTone(m_result, result->tone());
    }
}
