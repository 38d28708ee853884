// Transfer throughput and CPU cost of the API client against curl, over
// loopback, in the same run and against the same server process: interleaved
// rounds on an idle machine, then with both cores kept busy by ffmpeg encodes
// at the priority the worker gives its own. Prints `name: value` lines.
#include "BenchFigures.h"
#include "CpuLoad.h"
#include "CpuTime.h"
#include "api/APIClient.h"
#include "api/UploadResult.h"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {

// Returns the number in the line of /proc/self/status that starts with `key`, in the kB that file
// uses. Returns -1 when the file cannot be opened or the key is absent.
qint64 statusKiB(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            // Takes the text after the key, trims it and keeps the first space-separated field, so
            // "VmRSS:   12345 kB" yields 12345.
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

void resetPeakRss() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        // Writing 5 to clear_refs makes the kernel reset this process's VmHWM peak, so the later
        // read covers only the upload that follows.
        clear.write("5");
    }
}

// Wall-clock and CPU seconds of one transfer.
struct Timed {
    double seconds = 0;
    double cpuSeconds = 0;
};

// curl is the one child that ends during its run, so the children's CPU clock
// moves by curl's time alone.
QCoro::Task<Timed> timedCurl(QStringList arguments) {
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.setStandardOutputFile(QProcess::nullDevice());
    // Read before curl starts and after it is reaped, so the difference holds only this curl's CPU
    // time, as long as no other child ends meanwhile.
    const double cpuBefore = CpuTime::children();
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), arguments);
    co_await qCoro(&curl, &QProcess::finished);
    Timed timed{double(timer.nsecsElapsed()) / 1e9, CpuTime::children() - cpuBefore};
    // A failed or abnormal curl ends the bench with status 1, so no baseline figure comes from a
    // broken transfer.
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %d\n", curl.exitCode());
        std::exit(1);
    }
    co_return timed;
}

// Everything one round needs. `bytes` is the exact size of the source file, and `client` points at
// a client owned by runBench, which outlives every measurement.
struct Transfers {
    QString temp;
    QString source;
    qint64 bytes = 0;
    QString downloadURL;
    QString uploadURL;
    const APIClient* client = nullptr;
};

QCoro::Task<Timed> clientDownload(const Transfers& t) {
    const QString destination = QDir(t.temp).filePath("client.bin");
    // The client runs in this process, so its cost is this process's own CPU clock, not the
    // children's.
    const double cpuBefore = CpuTime::self();
    QElapsedTimer timer;
    timer.start();
    co_await t.client->downloadSource(QStringLiteral("bench"), destination);
    Timed timed{double(timer.nsecsElapsed()) / 1e9, CpuTime::self() - cpuBefore};
    // A download of the wrong size ends the bench, because its speed would be meaningless.
    if (QFileInfo(destination).size() != t.bytes) {
        std::fprintf(stderr, "client download is %lld bytes\n",
                     (long long)QFileInfo(destination).size());
        std::exit(1);
    }
    // Removed so the next round writes a fresh file and does not find one already there.
    QFile::remove(destination);
    co_return timed;
}

QCoro::Task<Timed> curlDownload(const Transfers& t) {
    const QString destination = QDir(t.temp).filePath("curl.bin");
    const QStringList arguments{
        "-s", "-f", "-o", destination, "-H", "Authorization: Worker bench-token", t.downloadURL};
    const Timed timed = co_await timedCurl(arguments);
    QFile::remove(destination);
    co_return timed;
}

QCoro::Task<Timed> clientUpload(const Transfers& t, qint64* peakAboveIdleKiB) {
    resetPeakRss();
    // Resident size before the upload, after the peak is reset. The peak read afterwards minus
    // this value is the memory the upload added.
    const qint64 idleKiB = statusKiB("VmRSS:");
    const double cpuBefore = CpuTime::self();
    QElapsedTimer timer;
    timer.start();
    const UploadResult result = co_await t.client->uploadOutput(QStringLiteral("bench"), t.source);
    Timed timed{double(timer.nsecsElapsed()) / 1e9, CpuTime::self() - cpuBefore};
    *peakAboveIdleKiB = std::max(*peakAboveIdleKiB, statusKiB("VmHWM:") - idleKiB);
    // Only a short count fails here, so a server that reports more bytes than were sent still
    // passes.
    if (result.fileSize < t.bytes) {
        std::fprintf(stderr, "server saw %lld bytes\n", (long long)result.fileSize);
        std::exit(1);
    }
    co_return timed;
}

QCoro::Task<Timed> curlUpload(const Transfers& t) {
    // "Expect:" off: curl would otherwise wait a second for a 100 Continue the
    // server never sends, and the baseline would be slower than curl can be.
    QStringList arguments{"-s", "-f", "-H", "Expect:", "-H", "Authorization: Worker bench-token"};
    // A multipart form with the declared size and the file itself, so the server gets the same
    // fields from curl as from the client.
    arguments << "-F" << QStringLiteral("file_size=%1").arg(t.bytes) << "-F"
              << "file=@" + t.source << t.uploadURL;
    co_return co_await timedCurl(arguments);
}

// One round of one direction: client and curl back to back, the order
// alternating between rounds so neither always runs on a warmer machine.
QCoro::Task<void> measure(const Transfers& t, const QString& prefix, bool clientFirst,
                          bool download, BenchFigures& figures, qint64* peakKiB) {
    Timed client;
    Timed curl;
    // When clientFirst is true, turn 0 runs the client and turn 1 runs curl. When it is false, the
    // order is reversed. Each runs exactly once per call.
    for (int turn = 0; turn < 2; ++turn) {
        // No co_await inside a conditional expression: g++ 12 miscompiles it.
        if ((turn == 0) == clientFirst) {
            if (download) {
                client = co_await clientDownload(t);
            } else {
                client = co_await clientUpload(t, peakKiB);
            }
        } else if (download) {
            curl = co_await curlDownload(t);
        } else {
            curl = co_await curlUpload(t);
        }
    }
    // For the default 1 GiB file, mib is 1024 and gib is 1, so 2 s gives 512 MiB/s and the CPU
    // figures are seconds per GiB as measured.
    const double mib = double(t.bytes) / double(1 << 20);
    const double gib = mib / 1024;
    figures.add(prefix + ".client_mib_per_s", mib / client.seconds);
    figures.add(prefix + ".curl_mib_per_s", mib / curl.seconds);
    // Above 1 means the client was faster than curl: curl at 3 s against the client at 2 s gives
    // 1.5.
    figures.add(prefix + ".ratio", curl.seconds / client.seconds);
    figures.add(prefix + ".client_cpu_s_per_gib", client.cpuSeconds / gib);
    figures.add(prefix + ".curl_cpu_s_per_gib", curl.cpuSeconds / gib);
    // The divisor is floored at 1 ms, so a curl that shows no CPU time does not divide by zero:
    // 0.5 s against 0 gives 500.
    figures.add(prefix + ".cpu_ratio", client.cpuSeconds / std::max(curl.cpuSeconds, 1e-3));
}

QCoro::Task<int> runBench() {
    // Transfer size in MiB. It defaults to 1024 when the variable is unset or not positive.
    const qint64 mib = qEnvironmentVariableIntValue("KW_BENCH_TRANSFER_MIB") > 0
                           ? qEnvironmentVariableIntValue("KW_BENCH_TRANSFER_MIB")
                           : 1024;
    QTemporaryDir temp;
    const QString source = temp.filePath(QStringLiteral("source.bin"));
    {
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i) {
            // A fixed, non-constant 1 MiB pattern, written `mib` times, so the file is exactly mib
            // MiB.
            block[i] = char(i * 31 + 7);
        }
        for (qint64 i = 0; i < mib; ++i) {
            file.write(block);
        }
    }

    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(KW_TRANSFER_SERVER), {source});
    // The server's first line of standard output is the port it listens on, so the bench waits for
    // it before building any URL.
    co_await qCoro(&server, &QProcess::readyReadStandardOutput);
    const int port = server.readLine().trimmed().toInt();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);

    APIClient client(QUrl(base), QStringLiteral("bench-token"));
    Transfers t;
    t.temp = temp.path();
    t.source = source;
    // For example, 1024 << 20 is 1073741824 bytes. Every size check compares against this number.
    t.bytes = mib << 20;
    t.downloadURL = base + QStringLiteral("/api/workers/jobs/bench/download/");
    t.uploadURL = base + QStringLiteral("/api/workers/jobs/bench/upload/");
    t.client = &client;

    // Warm the page cache and the connection paths once, unmeasured.
    co_await clientDownload(t);

    BenchFigures figures;
    qint64 peakAboveIdleKiB = 0;
    CpuLoad load;
    const int rounds = BenchFigures::rounds();
    const QString only = qEnvironmentVariable("KW_BENCH_CONDITION");
    for (const bool loaded : {false, true}) {
        // KW_BENCH_CONDITION set to "idle" or "loaded" runs only that condition. Any other
        // non-empty value runs neither, and an empty value runs both.
        if (!only.isEmpty() && only != (loaded ? u"loaded" : u"idle")) {
            continue;
        }
        const QString condition = loaded ? QStringLiteral("loaded") : QStringLiteral("idle");
        if (loaded) {
            // Two encodes, one for each core the header describes, at the low priority.
            load.start(2, ProcessPriority::low);
        }
        for (int round = 0; round < rounds; ++round) {
            // Even rounds run the client first and odd rounds run curl first, so over the default
            // 5 rounds the client leads three times.
            const bool clientFirst = round % 2 == 0;
            co_await measure(t, "transfer.download." + condition, clientFirst, true, figures,
                             &peakAboveIdleKiB);
            co_await measure(t, "transfer.upload." + condition, clientFirst, false, figures,
                             &peakAboveIdleKiB);
            std::fprintf(stderr, "%s round %d of %d\n", qPrintable(condition), round + 1, rounds);
        }
        // Stops the load before the next condition. This does nothing after the idle pass.
        load.stop();
    }
    // Figures are all recorded by now, so the server can go before the report.
    server.kill();
    server.waitForFinished(1000);

    // Prints every prefix. Figures from a condition that was skipped have no samples, so print
    // leaves them out.
    for (const QString& direction : {QStringLiteral("download"), QStringLiteral("upload")}) {
        for (const QString& condition : {QStringLiteral("idle"), QStringLiteral("loaded")}) {
            const QString prefix = "transfer." + direction + "." + condition;
            figures.print(prefix + ".client_mib_per_s", 1);
            figures.print(prefix + ".curl_mib_per_s", 1);
            figures.print(prefix + ".ratio", 3);
            figures.print(prefix + ".client_cpu_s_per_gib", 3);
            figures.print(prefix + ".curl_cpu_s_per_gib", 3);
            figures.print(prefix + ".cpu_ratio", 3);
        }
    }
    // The largest upload peak over all rounds, converted from KiB to MiB with one decimal.
    BenchFigures::printValue("transfer.upload.peak_rss_mib_above_idle",
                             double(peakAboveIdleKiB) / 1024.0, 1);
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Stays 1 unless runBench returns, so an exception gives a failing exit status.
    int status = 1;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            status = co_await runBench();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "transfer bench failed: %s\n", error.what());
        }
        QCoreApplication::exit(status);
    };
    // Starts the coroutine once the event loop runs, because the awaited process signals need that
    // loop.
    QTimer::singleShot(0, [&] { run(); });
    // Returns status when the loop exited with 0 and 1 otherwise, so a failed run never reports
    // success.
    return app.exec() == 0 ? status : 1;
}
