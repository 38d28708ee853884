#pragma once

#include <QByteArray>
#include <QtGlobal>

// What a failed download leaves for the next attempt: the bytes already in the
// partial file, and the validator that lets the server say whether they still
// belong to the same file.
struct DownloadResume {
    qint64 received = 0;
    QByteArray validator; // ETag, else Last-Modified, of the answer that sent them
};
