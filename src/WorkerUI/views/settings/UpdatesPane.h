#pragma once

#include <QDateTime>
#include <QWidget>
#include <optional>

class ElidedLabel;
class QCheckBox;
class QFormLayout;
class QLabel;
class QPushButton;
class UpdaterServicing;

// The Updates tab: the update service's two automatic flags, written through at
// once, when it last checked, its feed, and a manual check. Without a feed
// (none is built in by default) it says so instead of offering checks that
// could never find anything. Reads every member again whenever the service
// announces a change and whenever it is shown.
class UpdatesPane : public QWidget {
    Q_OBJECT

public:
    explicit UpdatesPane(UpdaterServicing& service, QWidget* parent = nullptr);

    // "Never", or the date and time in the locale's short forms.
    static QString lastCheckText(const std::optional<QDateTime>& date);
    static QString noFeedText();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showService();

    UpdaterServicing& m_service;
    QCheckBox* m_automaticChecks;
    QCheckBox* m_automaticDownloads;
    QFormLayout* m_rows = nullptr;
    QLabel* m_noFeed;
    QLabel* m_lastCheck;
    ElidedLabel* m_feed;
    QLabel* m_displayName;
    QPushButton* m_checkNow;
};
