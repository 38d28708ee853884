#pragma once

#include "api/DownloadFile.h"

#include <QString>
#include <memory>
#include <optional>

class OutgoingRequest;
struct DownloadResume;
struct ResponseHead;

// One attempt's download body: into the partial file beside the destination,
// appended to what an earlier attempt left when the server answers a resumed
// request with the matching range, started over otherwise. The file replaces
// the destination only once it has exactly the announced length.
class DownloadReceiver {
public:
    // `resume` (may be null) carries what earlier attempts left, and takes what
    // this one leaves.
    DownloadReceiver(QString destination, DownloadResume* resume);
    ~DownloadReceiver();
    DownloadReceiver(const DownloadReceiver&) = delete;
    DownloadReceiver& operator=(const DownloadReceiver&) = delete;

    // Range and If-Range when there is something to resume.
    void prepare(OutgoingRequest& request) const;
    // Bytes of an accepted answer. Throws FileSystemError, or APIError for a
    // range that does not continue the partial file.
    void receive(const ResponseHead& head, const char* data, qint64 size);
    // The answer ended without a transport error: the length decides.
    void finish(const ResponseHead& head);
    // The attempt failed: what arrived stays for the next one, when a strong
    // validator lets the next one ask for the rest.
    void keepForResume();
    // A 416 to a resume whose partial file already holds the whole length the
    // first answer announced: the file is complete. False: not accepted.
    bool acceptUnsatisfiable(const ResponseHead& head);

    // "download incomplete: received X of Y bytes"
    static QString incompleteText(qint64 received, qint64 total);

    qint64 received() const { return m_file ? m_file->written() : 0; }
    std::optional<qint64> expectedTotal() const { return m_total; }

private:
    void open(const ResponseHead& head);
    // Discards the partial file and the resume state; throws a transient error
    // so the next attempt asks for the whole file.
    [[noreturn]] void startOver(const QString& why);
    // What the partial file and the first answer said is gone; the reserve and
    // the bookings stay.
    void forgetProgress();

    QString m_destination;
    DownloadResume* m_resume;
    std::unique_ptr<DownloadFile> m_file;
    std::optional<qint64> m_total;
};
