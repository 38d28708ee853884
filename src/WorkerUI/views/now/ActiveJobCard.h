#pragma once

#include "engine/ActiveJob.h"

#include <QFrame>
#include <functional>

class ElidedLabel;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// One job in flight: type symbol, file name, elapsed time, progress, state and
// a Cancel button.
class ActiveJobCard : public QFrame {
    Q_OBJECT

public:
    ActiveJobCard(const ActiveJob& job, std::function<void()> onCancel, QWidget* parent = nullptr);

    // Redraws from a newer snapshot of the same job; the elapsed time is taken now.
    void setJob(const ActiveJob& job);
    const ActiveJob& job() const { return m_job; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showElapsed();

    ActiveJob m_job;
    QLabel* m_symbol;
    ElidedLabel* m_fileName;
    QLabel* m_elapsed;
    QProgressBar* m_progress;
    QLabel* m_state;
    QPushButton* m_cancel;
    // Progress reports can be far apart: the elapsed time moves every second
    // while the card is on screen, and costs nothing while it is not.
    QTimer* m_tick;
};
