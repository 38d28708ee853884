#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QtEndian>
#include <gtest/gtest.h>
#include <map>

namespace kwtest {

// Runs ffmpeg or ffprobe to its end and gives its standard output. A failure
// goes to `error` when given, else fails the test.
inline QByteArray runTool(const QString& program, const QStringList& arguments,
                          QString* error = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        const QString text =
            program + " failed: " + QString::fromUtf8(process.readAllStandardError());
        if (error) {
            *error = text;
        } else {
            ADD_FAILURE() << text.toStdString();
        }
    }
    return process.readAllStandardOutput();
}

// Offsets of the first top-level MP4/MOV boxes of each type.
inline std::map<QByteArray, qint64> topLevelBoxes(const QString& path) {
    std::map<QByteArray, qint64> offsets;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return offsets;
    }
    qint64 offset = 0;
    while (offset + 8 <= file.size()) {
        file.seek(offset);
        const QByteArray head = file.read(16);
        quint64 size = qFromBigEndian<quint32>(head.constData());
        const QByteArray type = head.mid(4, 4);
        if (size == 1) {
            size = qFromBigEndian<quint64>(head.constData() + 8);
        } else if (size == 0) {
            size = quint64(file.size() - offset);
        }
        offsets.emplace(type, offset);
        if (size < 8) {
            break;
        }
        offset += qint64(size);
    }
    return offsets;
}

// The movie header comes before the media data: a browser can start playing
// before the whole file has arrived.
inline bool moovBeforeMdat(const QString& path) {
    const std::map<QByteArray, qint64> boxes = topLevelBoxes(path);
    return boxes.count("moov") && boxes.count("mdat") && boxes.at("moov") < boxes.at("mdat");
}

} // namespace kwtest
