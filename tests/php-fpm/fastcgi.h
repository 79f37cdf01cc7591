// The smallest FastCGI client a test needs: one responder request over TCP to 127.0.0.1.
#pragma once

#include <map>
#include <string>

namespace fcgi {

struct Response {
    bool ok = false;        // the request completed (END_REQUEST received)
    std::string out, err;   // FCGI_STDOUT (headers and body) and FCGI_STDERR
    std::string error;      // what went wrong when !ok
};

// Sends one request with these parameters and an empty body; waits up to timeout_ms.
Response request(int port, const std::map<std::string, std::string> &params, int timeout_ms = 10000);

// True once something accepts connections on the port (polled up to timeout_ms).
bool wait_listening(int port, int timeout_ms);

// A port that was free a moment ago on 127.0.0.1.
int free_port();

}  // namespace fcgi
