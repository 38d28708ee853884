#pragma once

#include "ViewModelFakes.h"
#include "history/HistoryTabViewModel.h"
#include "log/LogTabViewModel.h"
#include "logging/LogStore.h"
#include "now/NowTabViewModel.h"
#include "records/JobHistoryStore.h"

#include <QTemporaryDir>

// The three tabs' view models over a fake engine and real stores in a
// folder of their own: what a MainWindow is built from.
struct MainWindowModels {
    QTemporaryDir dir;
    vmtest::FakeEngine engine;
    JobHistoryStore history{dir.filePath("history.sqlite")};
    LogStore logs{dir.filePath("logs"), 100, 14};
    NowTabViewModel now{engine, 4};
    HistoryTabViewModel historyVM{history};
    LogTabViewModel logVM{logs, 1000};
};
