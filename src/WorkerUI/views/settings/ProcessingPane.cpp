/*
 * Builds the Processing settings pane, whose spin boxes, priority list, battery checkbox and
 * scratch-folder controls edit the SettingsBinding draft that the SaveRow at the bottom stores.
 * Each control writes through its own binding setter. draftChanged brings the whole draft back
 * through showDraft, which blocks the controls' signals while it sets them, so displaying a value
 * never edits it. The scratch folder is picked in a window-modal file dialog held in a QPointer,
 * so a second click reuses the open one. setToolSandboxState lets callers show or hide a line of
 * text about ffmpeg's confinement.
 */
#include "views/settings/ProcessingPane.h"

#include "common/ElidedLabel.h"
#include "common/Fonts.h"
#include "settings/SettingsBinding.h"
#include "views/settings/FormStyle.h"
#include "views/settings/SaveRow.h"
#include "views/settings/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// Builds a spin box with the given range, with the qint64 bounds cast to int, and a step of one
// that speeds up when an arrow is held; it is named for assistive tools by its prefix.
QSpinBox* stepper(const QString& objectName, const QString& prefix, const QString& suffix,
                  qint64 minimum, qint64 maximum) {
    auto* box = new QSpinBox();
    box->setObjectName(objectName);
    box->setPrefix(prefix);
    box->setSuffix(suffix);
    box->setRange(static_cast<int>(minimum), static_cast<int>(maximum));
    box->setSingleStep(1);
    box->setAccelerated(true);
    // Named by what it sets; the prefix is part of the value's text.
    QString name = prefix.trimmed();
    // Example: "Max concurrent jobs: " trims to "Max concurrent jobs:" and then loses the colon; a
    // prefix without one is left as it is.
    name.chop(name.endsWith(QLatin1Char(':')) ? 1 : 0);
    box->setAccessibleName(name);
    return box;
}

} // namespace

ProcessingPane::ProcessingPane(SettingsBinding& binding, QWidget* parent)
    : QWidget(parent)
    , m_binding(binding)
    , m_concurrency(stepper(QStringLiteral("settings.processing.concurrency"),
                            QStringLiteral("Max concurrent jobs: "), QString(),
                            SettingsBinding::minConcurrency, SettingsBinding::maxConcurrency))
    , m_pollInterval(stepper(QStringLiteral("settings.processing.pollInterval"),
                             QStringLiteral("Poll interval: "), QStringLiteral(" s"),
                             SettingsBinding::minPollInterval, SettingsBinding::maxPollInterval))
    , m_stallTimeout(stepper(QStringLiteral("settings.processing.stallTimeout"),
                             QStringLiteral("Stall limit: "), QStringLiteral(" s"), 0,
                             Settings::maxStallTimeout))
    , m_priority(new QComboBox())
    , m_pauseOnBattery(new QCheckBox(QStringLiteral("Pause on battery")))
    , m_path(new ElidedLabel())
    , m_choose(new QPushButton(QStringLiteral("Choose folder…")))
    , m_reset(new QPushButton(QStringLiteral("Reset to default")))
    , m_sandboxState(new QLabel()) {
    setObjectName(QStringLiteral("settings.processing"));
    QVBoxLayout* column = SettingsForm::install(this);

    QFormLayout* concurrency = SettingsForm::addSection(column, QStringLiteral("Concurrency"));
    concurrency->addRow(SettingsForm::leading(m_concurrency));
    auto* advice = new QLabel(QStringLiteral("Default is one job per four CPU cores. Increase "
                                             "only if this computer has spare CPU."));
    advice->setFont(Fonts::caption());
    advice->setWordWrap(true);
    FormStyle::setTone(advice, Tone::secondary);
    concurrency->addRow(advice);

    QFormLayout* polling = SettingsForm::addSection(column, QStringLiteral("Polling"));
    polling->addRow(SettingsForm::leading(m_pollInterval));

    QFormLayout* watchdog = SettingsForm::addSection(column, QStringLiteral("Stall watchdog"));
    // 0 is "off" and the next step is the smallest limit; a typed value counts
    // once typing ends, so the draft's bounds never rewrite a half-typed number.
    m_stallTimeout->setSpecialValueText(QStringLiteral("Stall limit: off"));
    // Each arrow press moves by the smallest limit, counting from 0; a typed value between steps
    // is still accepted by the box.
    m_stallTimeout->setSingleStep(static_cast<int>(Settings::minStallTimeout));
    m_stallTimeout->setKeyboardTracking(false);
    watchdog->addRow(SettingsForm::leading(m_stallTimeout));
    auto* stallAdvice = new QLabel(QStringLiteral(
        "An ffmpeg run that prints nothing for this long is stopped and its job fails."));
    stallAdvice->setFont(Fonts::caption());
    stallAdvice->setWordWrap(true);
    FormStyle::setTone(stallAdvice, Tone::secondary);
    watchdog->addRow(stallAdvice);

    QFormLayout* neighbour =
        SettingsForm::addSection(column, QStringLiteral("Sharing this computer"));
    m_priority->setObjectName(QStringLiteral("settings.processing.priority"));
    // Each item stores its ProcessPriority as int data, which showDraft finds with findData and
    // the index handler casts back.
    m_priority->addItem(QStringLiteral("Normal"), int(ProcessPriority::normal));
    m_priority->addItem(QStringLiteral("Low"), int(ProcessPriority::low));
    m_priority->addItem(QStringLiteral("Background"), int(ProcessPriority::background));
    neighbour->addRow(QStringLiteral("ffmpeg priority"), m_priority);
    auto* priorityAdvice = new QLabel(
        QStringLiteral("Low keeps this computer responsive while jobs encode; Background uses "
                       "only what nothing else wants. Applies to ffmpeg runs started after Save."));
    // A combo box is otherwise announced by the value it shows.
    m_priority->setAccessibleName(QStringLiteral("ffmpeg priority"));
    // The advice text doubles as the box's accessible description, so the two always read the
    // same.
    m_priority->setAccessibleDescription(priorityAdvice->text());
    priorityAdvice->setFont(Fonts::caption());
    priorityAdvice->setWordWrap(true);
    FormStyle::setTone(priorityAdvice, Tone::secondary);
    neighbour->addRow(priorityAdvice);
    m_pauseOnBattery->setObjectName(QStringLiteral("settings.processing.pauseOnBattery"));
    neighbour->addRow(m_pauseOnBattery);
    auto* batteryAdvice = new QLabel(QStringLiteral(
        "On battery no new job is claimed and running jobs finish; claiming resumes on mains."));
    batteryAdvice->setFont(Fonts::caption());
    batteryAdvice->setWordWrap(true);
    FormStyle::setTone(batteryAdvice, Tone::secondary);
    neighbour->addRow(batteryAdvice);
    m_sandboxState->setObjectName(QStringLiteral("settings.processing.toolSandbox"));
    m_sandboxState->setFont(Fonts::caption());
    m_sandboxState->setWordWrap(true);
    m_sandboxState->setAccessibleName(QStringLiteral("Tool sandbox"));
    FormStyle::setTone(m_sandboxState, Tone::secondary);
    // Stays hidden until setToolSandboxState gives it text.
    m_sandboxState->hide();
    neighbour->addRow(m_sandboxState);

    QFormLayout* scratch = SettingsForm::addSection(column, QStringLiteral("Scratch directory"));
    m_path->setObjectName(QStringLiteral("settings.processing.scratchPath"));
    m_path->setFont(Fonts::caption());
    FormStyle::makeSelectable(m_path);
    SettingsForm::expandValue(m_path);
    scratch->addRow(QStringLiteral("Path"), m_path);
    auto* buttons = new QHBoxLayout();
    m_choose->setObjectName(QStringLiteral("settings.processing.chooseFolder"));
    m_choose->setAutoDefault(false);
    buttons->addWidget(m_choose);
    m_reset->setObjectName(QStringLiteral("settings.processing.resetFolder"));
    m_reset->setAutoDefault(false);
    buttons->addWidget(m_reset);
    buttons->addStretch(1);
    // The scratch root is prepared once at launch, before any job runs.
    auto* restartNote = new QLabel(QStringLiteral("A new folder is used after a restart."));
    restartNote->setObjectName(QStringLiteral("settings.processing.scratchRestartNote"));
    restartNote->setFont(Fonts::caption());
    FormStyle::setTone(restartNote, Tone::secondary);
    buttons->addWidget(restartNote);
    scratch->addRow(buttons);

    column->addStretch(1);
    column->addWidget(new SaveRow(m_binding, QStringLiteral("settings.processing")));

    connect(m_concurrency, &QSpinBox::valueChanged, &m_binding,
            [this](int jobs) { m_binding.setMaxConcurrency(jobs); });
    connect(m_pollInterval, &QSpinBox::valueChanged, &m_binding,
            [this](int seconds) { m_binding.setPollInterval(seconds); });
    connect(m_stallTimeout, &QSpinBox::valueChanged, &m_binding, [this](int seconds) {
        m_binding.setStallTimeout(seconds);
        // A typed 10 is kept as 30: when the draft held 30 already it says
        // nothing, and the box would go on showing 10.
        if (m_binding.draft().stallTimeout != seconds) {
            showDraft();
        }
    });
    // The index is mapped to the enum through the item data, so the order of the items does not
    // change the stored values.
    connect(m_priority, &QComboBox::currentIndexChanged, &m_binding, [this](int index) {
        m_binding.setProcessPriority(
            static_cast<ProcessPriority>(m_priority->itemData(index).toInt()));
    });
    connect(m_pauseOnBattery, &QCheckBox::toggled, &m_binding,
            [this](bool on) { m_binding.setPauseOnBattery(on); });
    connect(m_choose, &QPushButton::clicked, this, &ProcessingPane::chooseFolder);
    // Reset is handled by the binding alone; the button's visibility follows
    // showsResetScratchDirectory in showDraft.
    connect(m_reset, &QPushButton::clicked, &m_binding, &SettingsBinding::resetScratchDirectory);
    connect(&m_binding, &SettingsBinding::draftChanged, this, &ProcessingPane::showDraft);
    showDraft();
}

void ProcessingPane::setToolSandboxState(const QString& text) {
    m_sandboxState->setText(text);
    m_sandboxState->setVisible(!text.isEmpty());
}

void ProcessingPane::showDraft() {
    // The reference is read once; the setters below are blocked, so nothing changes the draft
    // while it is in use.
    const Settings& draft = m_binding.draft();
    {
        // Showing a stored value outside the range must not rewrite the draft.
        const QSignalBlocker concurrencyBlocker(m_concurrency);
        const QSignalBlocker pollBlocker(m_pollInterval);
        const QSignalBlocker stallBlocker(m_stallTimeout);
        // Example: were the range 1 to 8, a stored 12 would display as 8 while the draft still
        // held 12.
        m_concurrency->setValue(static_cast<int>(draft.maxConcurrency));
        m_pollInterval->setValue(static_cast<int>(draft.pollInterval));
        m_stallTimeout->setValue(static_cast<int>(draft.stallTimeout));
    }
    {
        const QSignalBlocker priorityBlocker(m_priority);
        const QSignalBlocker batteryBlocker(m_pauseOnBattery);
        // findData gives -1 for a value with no item, which leaves the list with no selection.
        m_priority->setCurrentIndex(m_priority->findData(int(draft.processPriority)));
        m_pauseOnBattery->setChecked(draft.pauseOnBattery);
    }
    // The path is converted to the platform's separators, backslashes on Windows, before it is
    // displayed.
    m_path->setFullText(QDir::toNativeSeparators(m_binding.scratchPathText()));
    m_reset->setVisible(m_binding.showsResetScratchDirectory());
}

void ProcessingPane::chooseFolder() {
    // A panel that is still open is brought to the front instead of a second one opening; once
    // closed it is deleted and the QPointer reads null, so the next click builds a new one.
    if (m_folderPanel && m_folderPanel->isVisible()) {
        m_folderPanel->raise();
        m_folderPanel->activateWindow();
        return;
    }
    const QString current = m_binding.scratchPathText();
    auto* panel = new QFileDialog(this, QStringLiteral("Choose scratch folder"),
                                  QFileInfo(current).isDir() ? current : QDir::homePath());
    panel->setObjectName(QStringLiteral("settings.processing.folderPanel"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    // Deleted on close, which is what clears m_folderPanel.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // Only a confirmed local folder counts; cancelling changes nothing. Qt's own
    // dialog and the platform's both report the choice as local paths here.
    connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList& paths) {
        // Exactly one non-empty path is required; anything else is ignored.
        if (paths.size() == 1 && !paths.first().isEmpty()) {
            // cleanPath drops redundant separators and . or .. parts, so /a/b/../c/ becomes /a/c.
            m_binding.setScratchDirectory(QDir::cleanPath(paths.first()));
        }
    });
    m_folderPanel = panel;
    // open() returns at once; the choice arrives later through filesSelected.
    panel->open();
}
