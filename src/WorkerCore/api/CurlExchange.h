#pragma once

#include "api/OutgoingRequest.h"
#include "api/ResponseHead.h"
#include "api/TransportError.h"

#include <QByteArray>
#include <QCoroTask>
#include <QIODevice>
#include <chrono>
#include <exception>
#include <memory>
#include <stop_token>

class DownloadReceiver;

// One HTTP exchange, run by libcurl on a thread of its own with a connection
// of its own, so a request is never sent twice by the HTTP layer and no
// exchange waits for another's connection. A body goes straight between the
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
        qint64 bytesSent = 0;        // of the request body
        TransportError error = TransportError::none;
        int connectCode = 0; // the proxy's answer to CONNECT, when one was asked
        QString errorText;   // libcurl's own words
        std::exception_ptr sinkError;
    };

    // `body` (may be null) is read on the transfer thread and sent with its
    // size as Content-Length. `sink` (may be null) takes the body of a 2xx
    // answer on the transfer thread; the caller must not touch it meanwhile.
    // `proxy` is a libcurl proxy URL; empty for none. libcurl's own reading of
    // the environment is turned off: the caller has decided.
    static QCoro::Task<Outcome> perform(OutgoingRequest request, QByteArray method,
                                        std::unique_ptr<QIODevice> body, DownloadReceiver* sink,
                                        Limits limits, QByteArray proxy, std::stop_token stop);

    // Transfer threads still running, including those whose caller has gone.
    static int runningTransfers();
    // Stops every transfer and waits until its thread is done with libcurl;
    // before the process exits. False when some were still running at `timeout`.
    static bool stopAll(std::chrono::milliseconds timeout);
};
