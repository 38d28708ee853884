#pragma once

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

class ActiveJobCard;
class NowTabViewModel;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

// The Now tab: the engine's pill, Start/Pause/Resume and Disconnect, and one
// card per job in flight. Holds no state of its own beyond the cards.
class NowTabView : public QWidget {
    Q_OBJECT

public:
    explicit NowTabView(NowTabViewModel& viewModel, QWidget* parent = nullptr);

    // The question Disconnect asks while jobs are in flight; null otherwise.
    QMessageBox* disconnectAlert() const { return m_disconnectAlert; }
    // The question a card's Cancel asks; null otherwise.
    QMessageBox* cancelAlert() const { return m_cancelAlert; }

private:
    void showStatus();
    void showJobs();
    void showDrainButtons();
    void askBeforeDisconnecting();
    void askBeforeCancelling(const QString& jobID);
    // Return: the focused button of this tab, else the main button.
    void pressFocusedButton();

    NowTabViewModel& m_viewModel;
    QWidget* m_pill;
    QLabel* m_pillDot;
    QLabel* m_pillText;
    QPushButton* m_mainButton;
    QPushButton* m_disconnect;
    QPushButton* m_finishThenPause;
    QPushButton* m_quitWhenFinished;
    QPointer<QMessageBox> m_disconnectAlert;
    QPointer<QMessageBox> m_cancelAlert;
    QStackedWidget* m_content;
    QLabel* m_emptyDescription;
    QWidget* m_cardsHost;
    QVBoxLayout* m_cardsLayout;
    QHash<QString, ActiveJobCard*> m_cards;
};
