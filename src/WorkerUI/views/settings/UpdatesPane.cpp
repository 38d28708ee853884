/*
 * Builds the Updates tab: a form section, then a bottom row with the service's display name and a
 * Check now button. Every widget is kept in step with the UpdaterServicing it is given. Checkbox
 * toggles and Check now go straight to the service. The service's changed signal and every
 * showEvent call showService, which reads all values back. A non-empty feed URL decides which rows
 * are visible: with no feed only a note appears, and with a feed the two switches and the button
 * appear instead.
 */
#include "views/settings/UpdatesPane.h"

#include "common/ElidedLabel.h"
#include "common/Fonts.h"
#include "updates/UpdaterServicing.h"
#include "views/settings/FormStyle.h"
#include "views/settings/SettingsForm.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

UpdatesPane::UpdatesPane(UpdaterServicing& service, QWidget* parent)
    : QWidget(parent)
    , m_service(service)
    , m_automaticChecks(new QCheckBox(QStringLiteral("Automatically check for updates")))
    , m_automaticDownloads(new QCheckBox(QStringLiteral("Automatically download updates")))
    , m_noFeed(new QLabel(noFeedText()))
    , m_lastCheck(new QLabel())
    , m_feed(new ElidedLabel())
    , m_displayName(new QLabel())
    , m_checkNow(new QPushButton(QStringLiteral("Check now"))) {
    setObjectName(QStringLiteral("settings.updates"));
    QVBoxLayout* column = SettingsForm::install(this);

    QFormLayout* rows = SettingsForm::addSection(column, QStringLiteral("Auto-update"));
    // Kept so showService can hide and show whole form rows, labels included, by naming each row's
    // field widget.
    m_rows = rows;
    m_noFeed->setObjectName(QStringLiteral("settings.updates.noFeed"));
    m_noFeed->setWordWrap(true);
    m_noFeed->setTextFormat(Qt::PlainText);
    FormStyle::setTone(m_noFeed, Tone::secondary);
    // A row without a label spans the form's width, so the wrapped note gets the full width.
    rows->addRow(m_noFeed);
    m_automaticChecks->setObjectName(QStringLiteral("settings.updates.automaticChecks"));
    rows->addRow(m_automaticChecks);
    m_automaticDownloads->setObjectName(QStringLiteral("settings.updates.automaticDownloads"));
    rows->addRow(m_automaticDownloads);
    m_lastCheck->setObjectName(QStringLiteral("settings.updates.lastCheck"));
    m_lastCheck->setTextFormat(Qt::PlainText);
    FormStyle::setTone(m_lastCheck, Tone::secondary);
    rows->addRow(QStringLiteral("Last check"), m_lastCheck);
    m_feed->setObjectName(QStringLiteral("settings.updates.feedURL"));
    m_feed->setFont(FormStyle::monospacedCaption());
    FormStyle::makeSelectable(m_feed);
    SettingsForm::expandValue(m_feed);
    rows->addRow(QStringLiteral("Feed URL"), m_feed);

    // The stretch pushes the display name and Check now to the bottom of the pane.
    column->addStretch(1);
    auto* last = new QHBoxLayout();
    m_displayName->setObjectName(QStringLiteral("settings.updates.displayName"));
    m_displayName->setFont(Fonts::caption());
    m_displayName->setTextFormat(Qt::PlainText);
    FormStyle::setTone(m_displayName, Tone::secondary);
    last->addWidget(m_displayName);
    last->addStretch(1);
    m_checkNow->setObjectName(QStringLiteral("settings.updates.checkNow"));
    // Not auto-default, so pressing Return in the window does not trigger a manual check.
    m_checkNow->setAutoDefault(false);
    last->addWidget(m_checkNow);
    column->addLayout(last);

    // Each toggle writes through to the service at once. showService blocks these signals while it
    // sets the boxes, so its own updates are not written back.
    connect(m_automaticChecks, &QCheckBox::toggled, this,
            [this](bool on) { m_service.setAutomaticChecksEnabled(on); });
    connect(m_automaticDownloads, &QCheckBox::toggled, this,
            [this](bool on) { m_service.setAutomaticDownloadsEnabled(on); });
    connect(m_checkNow, &QPushButton::clicked, this, [this] { m_service.checkForUpdates(); });
    // The pane is the receiver, so this connection ends when the pane is destroyed.
    connect(&m_service, &UpdaterServicing::changed, this, &UpdatesPane::showService);
    showService();
}

QString UpdatesPane::lastCheckText(const std::optional<QDateTime>& date) {
    // A missing date and an invalid date both read as Never.
    if (!date || !date->isValid()) {
        return QStringLiteral("Never");
    }
    // The date is converted to local time first, then formatted with the default locale.
    return QLocale().toString(date->toLocalTime(), QLocale::ShortFormat);
}

QString UpdatesPane::noFeedText() {
    return QStringLiteral("No update feed is built into this version, so it cannot check for "
                          "updates. Updates come with the package it was installed from.");
}

void UpdatesPane::showEvent(QShowEvent* event) {
    // Values are read again on every show, so the tab is current each time it appears and not only
    // after a changed signal.
    QWidget::showEvent(event);
    showService();
}

void UpdatesPane::showService() {
    {
        // Showing the service's flags is not writing them.
        const QSignalBlocker checksBlocker(m_automaticChecks);
        const QSignalBlocker downloadsBlocker(m_automaticDownloads);
        m_automaticChecks->setChecked(m_service.automaticChecksEnabled());
        m_automaticDownloads->setChecked(m_service.automaticDownloadsEnabled());
    }
    m_lastCheck->setText(lastCheckText(m_service.lastUpdateCheckDate()));
    const std::optional<QUrl> feed = m_service.feedURL();
    // A URL that is present but empty counts as no feed, the same as a missing one.
    const bool hasFeed = feed && !feed->isEmpty();
    // The fully encoded form shows the exact URL. Without a feed, a one-character placeholder
    // fills the value.
    m_feed->setFullText(hasFeed ? feed->toString(QUrl::FullyEncoded) : QString(QChar(0x2014)));
    m_displayName->setText(m_service.displayName());
    // Enabling follows the service's answer, while visibility is set below from the feed. The
    // button can therefore be visible but disabled.
    m_checkNow->setEnabled(m_service.canCheckForUpdates());
    // Switches that could never fetch anything would only mislead.
    m_rows->setRowVisible(m_noFeed, !hasFeed);
    m_rows->setRowVisible(m_automaticChecks, hasFeed);
    m_rows->setRowVisible(m_automaticDownloads, hasFeed);
    // Check now is not a form row, so it is hidden directly rather than through m_rows.
    m_checkNow->setVisible(hasFeed);
}
