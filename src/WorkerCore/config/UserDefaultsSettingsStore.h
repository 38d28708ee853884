#pragma once

#include "config/Settings.h"

class QSettings;

// Keeps `Settings` in the per-user preferences, one key per field named like
// the field. Loading never fails: unusable stored values fall back field by
// field.
class UserDefaultsSettingsStore {
public:
    // `defaults` is not owned and must outlive the store.
    explicit UserDefaultsSettingsStore(QSettings& defaults);

    // May write "workerID" so that every later load returns the same identity.
    Settings load();
    // Throws FileSystemError, with the system's reason where one is found, when
    // the file does not hold the settings afterwards. Each save is judged on
    // its own: an earlier failure or a malformed line now rewritten is no error.
    void save(const Settings& settings);

private:
    QSettings& m_defaults;
};
