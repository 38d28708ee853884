#pragma once

#include <QString>

// Where the agent keeps its files on a Linux desktop or server (XDG base
// directories, with their documented fallbacks). An instance name gives a
// worker folders of its own ("KestrelWorker-NAME"), so several run as one user.
namespace XdgPaths {

// "KestrelWorker", or "KestrelWorker-NAME" for a named instance.
QString folderName(const QString& instance = {});
// [A-Za-z0-9_-], 1 to 32 characters: safe in a path and a unit name.
bool isValidInstanceName(const QString& instance);

QString settingsFile(const QString& instance = {});  // $XDG_CONFIG_HOME/<folder>/KestrelWorker.conf
QString dataDirectory(const QString& instance = {}); // $XDG_DATA_HOME/<folder>
QString logDirectory(const QString& instance = {});  // $XDG_STATE_HOME/<folder>/logs
QString autostartDirectory();                        // $XDG_CONFIG_HOME/autostart
// <executable dir>/../libexec/kestrel-worker/<tool> when it is there, else the
// first <tool> on PATH; empty when neither exists.
QString bundledOrSystemTool(const QString& tool);

} // namespace XdgPaths
