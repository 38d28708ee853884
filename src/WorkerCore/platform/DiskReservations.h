#pragma once

#include <QHash>
#include <QtGlobal>
#include <mutex>

// The space concurrent downloads into one scratch file system have booked:
// each books the bytes it still has to write before it writes them, so two
// jobs cannot both count the same free space. Safe from any thread (downloads
// book on their transfer threads).
class DiskReservations {
public:
    enum class Verdict {
        fits,          // booked
        waitForOthers, // would fit once the others' downloads and jobs end
        neverFits,     // would not fit even alone
    };
    struct Decision {
        Verdict verdict = Verdict::fits;
        qint64 othersOutstanding = 0; // bytes the others have booked and not yet written
    };

    // Books `bytes` for `holder` (replacing what it had booked) when they fit
    // in `available` beside the others' outstanding bookings, leaving `keepFree`.
    Decision reserve(const void* holder, qint64 bytes, qint64 available, qint64 keepFree);
    // `holder` has written `bytes` of its booking.
    void wrote(const void* holder, qint64 bytes);
    // What `holder` still had booked is free again; what it wrote is on disk.
    void settle(const void* holder);
    // The holder's job has ended and its files are gone.
    void release(const void* holder);

    qint64 outstanding() const;

private:
    struct Booking {
        qint64 booked = 0;
        qint64 written = 0; // bytes on disk: free again once the job ends
    };

    mutable std::mutex m_mutex;
    QHash<const void*, Booking> m_bookings;
};
