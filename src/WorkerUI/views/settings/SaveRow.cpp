/*
 * Provides the Save button and outcome line shared by the settings panes. A click runs save as a
 * detached coroutine, which hides any earlier outcome and awaits SettingsBinding::save. On success
 * it shows a green Saved note that stays until the draft or URL next changes. Failures are shown
 * in red whenever the binding emits saveFailed.
 */
#include "views/settings/SaveRow.h"

#include "common/Fonts.h"
#include "settings/SettingsBinding.h"
#include "views/settings/DetachedTask.h"
#include "views/settings/FormStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

SaveRow::SaveRow(SettingsBinding& binding, const QString& objectNamePrefix, QWidget* parent)
    : QWidget(parent)
    , m_binding(binding)
    , m_outcome(new QLabel(this))
    , m_save(new QPushButton(QStringLiteral("Save"), this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    m_outcome->setObjectName(objectNamePrefix + QStringLiteral(".saveOutcome"));
    m_outcome->setFont(Fonts::caption());
    m_outcome->setTextFormat(Qt::PlainText);
    m_outcome->setWordWrap(true);
    m_outcome->hide();
    row->addWidget(m_outcome, 1);
    row->addStretch(0);
    m_save->setObjectName(objectNamePrefix + QStringLiteral(".save"));
    // Only the visible tab's button answers the shortcut.
    m_save->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    m_save->setAutoDefault(false);
    row->addWidget(m_save);

    connect(m_save, &QPushButton::clicked, this, [this] { detachTask(save()); });
    connect(&m_binding, &SettingsBinding::saveFailed, this, [this](const QString& description) {
        m_outcome->setText(QStringLiteral("Failed: ") + description);
        FormStyle::setTone(m_outcome, Tone::red);
        m_outcome->show();
    });
}

QString SaveRow::savedText() {
    return QStringLiteral("Saved");
}

QCoro::Task<void> SaveRow::save() {
    clearOutcome();
    // The row may be destroyed during the await; the guard stops the code after it from touching a
    // deleted widget.
    QPointer<SaveRow> self(this);
    const bool saved = co_await m_binding.save();
    if (!self || !saved) {
        co_return;
    }
    // Saving adopts the typed URL into the draft; only later edits clear the note.
    m_outcome->setText(savedText());
    FormStyle::setTone(m_outcome, Tone::green);
    m_outcome->show();
    // UniqueConnection keeps repeated saves from stacking duplicate connections.
    connect(&m_binding, &SettingsBinding::draftChanged, this, &SaveRow::clearOutcome,
            Qt::UniqueConnection);
    connect(&m_binding, &SettingsBinding::serverURLStringChanged, this, &SaveRow::clearOutcome,
            Qt::UniqueConnection);
}

void SaveRow::clearOutcome() {
    // Disconnecting here makes the note clear on the first change only, not on every later one.
    disconnect(&m_binding, &SettingsBinding::draftChanged, this, &SaveRow::clearOutcome);
    disconnect(&m_binding, &SettingsBinding::serverURLStringChanged, this, &SaveRow::clearOutcome);
    m_outcome->hide();
}
