#pragma once

#include <QByteArray>
#include <QtGlobal>

// A download's state across attempts. What a failed download leaves for the next attempt: the bytes
// already in the partial file, and the validator that lets the server say whether they still belong
// to the same file.
struct DownloadResume {
    qint64 received = 0;
    QByteArray validator; // ETag, else Last-Modified, of the answer that sent them
    // Bytes the download must leave free on its file system; 0: no check.
    qint64 keepFree = 0;
};
