#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

class DiskReservations;

// A download's state across attempts: the bytes already in the partial file,
// and what the answer that sent them said about the file, so a later answer
// can be told to belong to the same version or not.
struct DownloadResume {
    qint64 received = 0;
    // A strong ETag, else Last-Modified, of the answer that sent them; empty
    // when it had neither (a weak ETag cannot ask for a range).
    QByteArray validator;
    QByteArray etag;             // that answer's ETag, as sent
    std::optional<qint64> total; // that answer's whole length, when known
    // Bytes the download must leave free on its file system; 0: no reserve.
    qint64 keepFree = 0;
    // Where concurrent downloads book the bytes they still have to write, so
    // none counts free space another has already promised; none: free space
    // alone decides, and only with a reserve.
    DiskReservations* reservations = nullptr;
};
