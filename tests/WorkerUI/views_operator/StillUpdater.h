#pragma once

#include "updates/UpdaterServicing.h"

// The update service lives in the desktop layer; these tests only show its
// read side, which never changes.
class StillUpdater : public UpdaterServicing {
public:
    bool canCheckForUpdates() const override { return true; }
    std::optional<QDateTime> lastUpdateCheckDate() const override { return std::nullopt; }
    std::optional<QUrl> feedURL() const override { return std::nullopt; }
    bool automaticChecksEnabled() const override { return true; }
    void setAutomaticChecksEnabled(bool) override {}
    bool automaticDownloadsEnabled() const override { return false; }
    void setAutomaticDownloadsEnabled(bool) override {}
    void checkForUpdates() override {}
    QString displayName() const override { return QStringLiteral("Update feed"); }
};
