#pragma once

#include "media/ProcessPriority.h"

#include <QList>
#include <QProcess>
#include <memory>

// Real ffmpeg encodes that keep every core busy, started at the priority the
// worker gives its own ffmpeg children. They run until stopped, so no child
// ends (and is reaped) while a measurement reads the children's CPU clock.
class CpuLoad {
public:
    CpuLoad() = default;
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    ~CpuLoad();

    void start(int encodes, ProcessPriority priority);
    void stop();
    bool running() const { return !m_encodes.isEmpty(); }

private:
    QList<std::shared_ptr<QProcess>> m_encodes;
};
