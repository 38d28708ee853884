/*
 * Recognises the two flags the agent handles itself and builds the help and version texts printed
 * for them.
 */
#include "app/LaunchOptions.h"

LaunchOptions LaunchOptions::parse(const QStringList& arguments) {
    LaunchOptions options;
    // Each argument is checked and unknown ones are skipped, so flags may come in any order or
    // repeat; with both given, both fields are true.
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            options.help = true;
        } else if (argument == QLatin1String("--version") || argument == QLatin1String("-v")) {
            options.version = true;
        }
    }
    return options;
}

QString LaunchOptions::usage() {
    return QStringLiteral(
        "Usage: kestrel-worker [--version] [--help]\n"
        "Runs the Kestrel transcoding worker on the desktop, with a tray icon and a main "
        "window.\n"
        "Settings are made in its Settings window; kestrel-workerd runs the same worker "
        "without a desktop.\n"
        "  -v, --version  print the version and exit\n"
        "  -h, --help     print this help and exit\n");
}

QString LaunchOptions::versionLine() {
    // KW_VERSION is joined by literal concatenation, so it has to expand to a string literal.
    return QStringLiteral("kestrel-worker " KW_VERSION);
}
