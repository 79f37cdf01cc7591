/*
 * Speaks just enough FastCGI over loopback TCP to run one request and collect its answer. A
 * request is assembled in memory as a sequence of records, written in full, and only then is the
 * reply read and split back into records until the end record arrives. Each call opens its own
 * connection and closes it on every return path, so calls share no state. The port helpers serve
 * the set-up of a server: one picks a port, the other waits until something accepts on it.
 */
#include "fastcgi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace fcgi {

namespace {

// Record type numbers of the FastCGI protocol; those not used here are left out.
enum { kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6, kStderr = 7 };

// Returns a connected descriptor that the caller must close, or -1.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The eight header bytes are version, type, two of request id, two of content length with the high
// byte first, padding length (0) and a reserved byte. A content of 300 bytes is written as 1, 44.
void record(std::string &out, int type, const std::string &content)
{
    // Request id 1; content up to 65535 bytes per record (the tests send far less).
    unsigned char h[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(content.size() >> 8),
                          (unsigned char)(content.size() & 0xff), 0, 0};
    out.append(reinterpret_cast<char *>(h), 8);
    out += content;
}

// FastCGI name and value lengths take one byte below 128, otherwise four bytes, high byte first
// with the top bit set: 200 becomes 80 00 00 C8 in hex.
void length(std::string &out, size_t n)
{
    if (n < 128) {
        out += (char)n;
    } else {
        out += (char)(0x80 | (n >> 24));
        out += (char)((n >> 16) & 0xff);
        out += (char)((n >> 8) & 0xff);
        out += (char)(n & 0xff);
    }
}

}  // namespace

Response request(int port, const std::map<std::string, std::string> &params, int timeout_ms)
{
    Response r;
    int fd = connect_to(port);
    if (fd < 0) {
        r.error = "cannot connect";
        return r;
    }
    std::string msg;
    // The explicit size 8 is needed because the body begins with a NUL, at which a plain C string
    // would end.
    record(msg, kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));  // responder, close after
    std::string p;
    for (const auto &kv : params) {
        length(p, kv.first.size());
        length(p, kv.second.size());
        p += kv.first + kv.second;
    }
    record(msg, kParams, p);
    // An empty record ends a FastCGI stream: this one closes the parameters, the next says that
    // there is no body.
    record(msg, kParams, "");
    record(msg, kStdin, "");
    // write may take only part of the message, so it goes on from what has been sent.
    for (size_t done = 0; done < msg.size();) {
        ssize_t n = write(fd, msg.data() + done, msg.size() - done);
        if (n <= 0) {
            close(fd);
            r.error = "write failed";
            return r;
        }
        done += (size_t)n;
    }
    std::string in;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Whole records at the front of the buffer.
        while (in.size() >= 8) {
            const unsigned char *h = reinterpret_cast<const unsigned char *>(in.data());
            // The content length is two bytes, high byte first; the padding must be skipped with
            // the content or the next header would be read from the wrong place.
            size_t clen = (size_t)h[4] << 8 | h[5], plen = h[6];
            if (in.size() < 8 + clen + plen)
                break;
            std::string content = in.substr(8, clen);
            if (h[1] == kStdout)
                r.out += content;
            else if (h[1] == kStderr)
                r.err += content;
            else if (h[1] == kEndRequest) {
                r.ok = true;
                close(fd);
                return r;
            }
            in.erase(0, 8 + clen + plen);
        }
        // The time left is worked out again in each round, so timeout_ms bounds the whole reply,
        // not each read.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0) {
            r.error = "timed out";
            break;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            r.error = "connection closed before the end of the request";
            break;
        }
        in.append(buf, (size_t)n);
    }
    close(fd);
    return r;
}

bool wait_listening(int port, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = connect_to(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int free_port()
{
    // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back;
    // the result is -1 if any step fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

}  // namespace fcgi
