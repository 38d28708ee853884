#pragma once

#include <QString>
#include <QStringList>

// The desktop agent's own command-line flags. Read before the application
// object exists, so `--help` and `--version` work without a display; every
// other argument is left to Qt (-platform, -style, ...).
struct LaunchOptions {
    bool help = false;
    bool version = false;

    // `arguments` without the program name.
    static LaunchOptions parse(const QStringList& arguments);
    static QString usage();
    // "kestrel-worker 1.2.3".
    static QString versionLine();
};
