/*
 * Tracks, per holder, the bytes booked against free disk and the bytes written since, all under
 * one mutex. reserve books space only when what is available, less everyone else's unwritten
 * bookings, still leaves keepFree. wrote, settle and release update or drop a holder's booking.
 */
#include "platform/DiskReservations.h"

#include <algorithm>

DiskReservations::Decision DiskReservations::reserve(const void* holder, qint64 bytes,
                                                     qint64 available, qint64 keepFree) {
    const std::lock_guard lock(m_mutex);
    qint64 othersOutstanding = 0;
    qint64 othersWritten = 0;
    for (auto it = m_bookings.cbegin(); it != m_bookings.cend(); ++it) {
        // A holder's own earlier booking is skipped, so reserving again replaces it instead of
        // adding to it.
        if (it.key() != holder) {
            // Written bytes have already left `available`, so only the unwritten rest is
            // subtracted. Writing past a booking counts as zero outstanding, not a negative
            // amount.
            othersOutstanding += std::max<qint64>(it->booked - it->written, 0);
            othersWritten += it->written;
        }
    }
    Decision decision;
    decision.othersOutstanding = othersOutstanding;
    // E.g. 100 GB available, 30 GB outstanding for others and keepFree 10 GB: a 60 GB booking fits
    // and a 61 GB one does not.
    if (available - othersOutstanding - bytes >= keepFree) {
        Booking& booking = m_bookings[holder];
        booking.written = 0; // counted again from this booking on
        booking.booked = bytes;
        return decision;
    }
    // Alone, the others' bookings and what they wrote would be free.
    const bool othersHold = othersOutstanding > 0 || othersWritten > 0;
    // Others' written bytes are added back because they occupy disk now; their outstanding bytes
    // are not added, because they were never subtracted from `available`.
    decision.verdict = othersHold && available + othersWritten - bytes >= keepFree
                           ? Verdict::waitForOthers
                           : Verdict::neverFits;
    return decision;
}

void DiskReservations::wrote(const void* holder, qint64 bytes) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_bookings.find(holder);
    if (it != m_bookings.end()) {
        it->written += bytes;
    }
}

void DiskReservations::settle(const void* holder) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_bookings.find(holder);
    if (it != m_bookings.end()) {
        // Shrinks the booking to what was written, so its unwritten rest stops counting against
        // others.
        it->booked = it->written;
    }
}

void DiskReservations::release(const void* holder) {
    const std::lock_guard lock(m_mutex);
    m_bookings.remove(holder);
}

qint64 DiskReservations::outstanding() const {
    const std::lock_guard lock(m_mutex);
    qint64 total = 0;
    for (const Booking& booking : m_bookings) {
        total += std::max<qint64>(booking.booked - booking.written, 0);
    }
    return total;
}
