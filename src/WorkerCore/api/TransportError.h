#pragma once

// Why an exchange ended without an answer, as far as the HTTP layer can tell.
enum class TransportError {
    none,
    connectionRefused, // nothing listens, or a firewall said no
    hostNotFound,
    proxyFailed, // the proxy could not be reached, or refused the request
    timedOut,
    remoteClosed, // the connection ended before the answer was whole
    tlsFailed,
    protocolFailure, // not HTTP as expected, or an answer that contradicts itself
    cancelled,
    tooManyRedirects,
    other,
};
