#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

class ElidedLabel;
class QCheckBox;
class QLabel;
class QComboBox;
class QPushButton;
class QSpinBox;
class SettingsBinding;

// The Processing tab: concurrency, poll interval, the stall limit, ffmpeg's
// priority, pausing on battery and the scratch folder, edited in the shared
// draft and stored by Save.
class ProcessingPane : public QWidget {
    Q_OBJECT

public:
    explicit ProcessingPane(SettingsBinding& binding, QWidget* parent = nullptr);

    // The folder panel last opened, until it is deleted after closing. Opened
    // with open(): window-modal, never a loop of its own.
    QFileDialog* folderPanel() const { return m_folderPanel; }

    // Whether ffmpeg runs confined, in words ("ffmpeg is confined to each
    // job's folder"); empty hides the line.
    void setToolSandboxState(const QString& text);

private:
    void showDraft();
    void chooseFolder();

    SettingsBinding& m_binding;
    QSpinBox* m_concurrency;
    QSpinBox* m_pollInterval;
    QSpinBox* m_stallTimeout;
    QComboBox* m_priority;
    QCheckBox* m_pauseOnBattery;
    ElidedLabel* m_path;
    QPushButton* m_choose;
    QPushButton* m_reset;
    QLabel* m_sandboxState;
    QPointer<QFileDialog> m_folderPanel;
};
