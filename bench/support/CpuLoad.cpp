/*
 * Keeps a set of ffmpeg encode processes running as background CPU load until stop or the
 * destructor kills them and waits for them.
 */
#include "CpuLoad.h"

#include <cstdio>
#include <cstdlib>

CpuLoad::~CpuLoad() {
    stop();
}

void CpuLoad::start(int encodes, ProcessPriority priority) {
    // Kills any earlier load first, so calling start twice replaces the encodes instead of adding
    // to them.
    stop();
    for (int i = 0; i < encodes; ++i) {
        auto encode = std::make_shared<QProcess>();
        encode->setProgram(QStringLiteral("ffmpeg"));
        // An endless 1080p source into x264, one thread each: one core per encode.
        encode->setArguments({"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc2=size=1920x1080:rate=200", "-c:v", "libx264", "-preset",
                              "medium", "-threads", "1", "-f", "null", "-"});
        encode->setStandardInputFile(QProcess::nullDevice());
        encode->setStandardOutputFile(QProcess::nullDevice());
        encode->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs in the child before ffmpeg is executed, so the encode never runs at the parent's
        // priority.
        encode->setChildProcessModifier([priority] { applyProcessPriority(priority); });
        encode->start();
        // If the load cannot start within 10 s, the whole bench ends with status 1 instead of
        // printing loaded figures measured without load.
        if (!encode->waitForStarted(10000)) {
            std::fprintf(stderr, "cannot start the load encode: %s\n",
                         qPrintable(encode->errorString()));
            std::exit(1);
        }
        m_encodes.append(encode);
    }
}

void CpuLoad::stop() {
    for (const auto& encode : m_encodes) {
        encode->kill();
        // Waits up to 5 s for each encode, so each killed encode is normally reaped before the
        // list is cleared.
        encode->waitForFinished(5000);
    }
    m_encodes.clear();
}
