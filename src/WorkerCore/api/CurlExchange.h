#pragma once

#include "api/ResponseHead.h"

#include <QByteArray>
#include <QCoroTask>
#include <QIODevice>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>

class DownloadReceiver;

// One HTTP exchange for a file body, run by libcurl on a thread of its own.
// Qt's HTTP layer hands a body between the event loop and its network thread
// 16 KiB at a time, two thread wake-ups per piece, which costs most of the
// throughput of a large transfer; here the body goes straight between the
// socket and the file. Redirects are not followed: the caller decides.
class CurlExchange {
public:
    struct Limits {
        std::chrono::milliseconds idle;   // no byte moved in either direction
        std::chrono::milliseconds answer; // the body has gone out, no answer yet
    };

    struct Outcome {
        ResponseHead head;
        QByteArray body; // an answer the sink did not take (bounded)
        bool failed = false;
        bool cancelled = false;
        bool timedOut = false;       // no byte moved for the idle limit
        bool requestSent = false;    // the whole request body had gone out
        qint64 idleLimitSeconds = 0; // the limit that ran out, when one did
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText; // libcurl's own words
        std::exception_ptr sinkError;
    };

    // `body` (may be null) is read on the transfer thread and sent with its
    // size as Content-Length. `sink` (may be null) takes the body of a 2xx
    // answer on the transfer thread; the caller must not touch it meanwhile.
    // `proxy` is a libcurl proxy URL; empty for none.
    static QCoro::Task<Outcome> perform(QNetworkRequest request, QByteArray method,
                                        std::unique_ptr<QIODevice> body, DownloadReceiver* sink,
                                        Limits limits, QByteArray proxy, std::stop_token stop);

    // Transfer threads still running, including those whose caller has gone.
    static int runningTransfers();
    // Stops every transfer and waits until its thread is done with libcurl;
    // before the process exits. False when some were still running at `timeout`.
    static bool stopAll(std::chrono::milliseconds timeout);
};
