#pragma once

#include <QCoroTask>
#include <QWidget>

class QLabel;
class QPushButton;
class SettingsBinding;

// The last row of the General and Processing tabs: a flexible space and Save
// (Ctrl+Return), which stores the whole shared draft. The row then says
// "Saved" until the next edit, or, in red, why the settings could not be
// applied, until the next Save.
class SaveRow : public QWidget {
    Q_OBJECT

public:
    SaveRow(SettingsBinding& binding, const QString& objectNamePrefix, QWidget* parent = nullptr);

    QPushButton* button() const { return m_save; }
    static QString savedText();

private:
    QCoro::Task<void> save();
    void clearOutcome();

    SettingsBinding& m_binding;
    QLabel* m_outcome;
    QPushButton* m_save;
};
