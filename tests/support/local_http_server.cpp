/*
 * Runs a loopback HTTP/1.1 server. The constructor binds an ephemeral port and starts acceptLoop
 * on its own thread, and acceptLoop gives each accepted connection a thread running serve. serve
 * reads the request head, records "method target", asks the handler for a Reply, waits its delay
 * and writes the response. Every loop and wait polls in steps of at most 20 ms and checks
 * stopping, so setting that flag lets the destructor join every thread. The mutex `lock` guards
 * both connectionThreads and received.
 */
#include "support/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nelvaro::test {
namespace {

int bindLoopback(int& port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw std::runtime_error("LocalHttpServer: socket failed");

    const int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    address.sin_port = 0;

    socklen_t length = sizeof(address);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ::close(s);
        throw std::runtime_error("LocalHttpServer: bind failed");
    }

    port = ntohs(address.sin_port);
    return s;
}

std::string reasonPhrase(int status)
{
    switch (status)
    {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        // Any status without a listed phrase still gets a well-formed status line, with the word
        // "Status".
        return "Status";
    }
}

// Sends everything unless the peer goes away or the server stops.
bool sendAll(int s, const std::string& data, const std::atomic<bool>& stopping)
{
    size_t sent = 0;

    while (sent < data.size())
    {
        if (stopping)
            return false;

        pollfd p{s, POLLOUT, 0};
        // The 20 ms poll bounds how long a stalled peer can keep this loop from seeing stopping.
        if (::poll(&p, 1, 20) <= 0)
            continue;

        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; MSG_DONTWAIT
        // keeps a send from blocking past the poll.
        const auto n = ::send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Zero bytes sent or any error other than a full buffer means the peer is gone.
        if (n <= 0)
            return false;
        sent += (size_t)n;
    }

    return true;
}

} // namespace

LocalHttpServer::LocalHttpServer(Handler h) : handler(std::move(h))
{
    listener = bindLoopback(boundPort);

    if (::listen(listener, 16) != 0)
    {
        ::close(listener);
        throw std::runtime_error("LocalHttpServer: listen failed");
    }

    acceptThread = std::thread([this] { acceptLoop(); });
}

LocalHttpServer::~LocalHttpServer()
{
    stopping = true;
    acceptThread.join();
    ::close(listener);

    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(lock);
        threads.swap(connectionThreads);
    }

    for (auto& t : threads)
        t.join();
}

std::string LocalHttpServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(boundPort) + path;
}

std::vector<std::string> LocalHttpServer::requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

int LocalHttpServer::unusedPort()
{
    // The socket is closed before returning, so the port is only known to have been free at that
    // moment.
    int port = 0;
    ::close(bindLoopback(port));
    return port;
}

bool LocalHttpServer::waitOrStop(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;

    while (std::chrono::steady_clock::now() < end)
    {
        if (stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A zero duration skips the loop and only reports whether the server is stopping.
    return !stopping;
}

void LocalHttpServer::acceptLoop()
{
    while (!stopping)
    {
        pollfd p{listener, POLLIN, 0};

        if (::poll(&p, 1, 20) <= 0)
            continue;

        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;

        ++accepted;

        std::lock_guard<std::mutex> guard(lock);
        // Threads are added under the lock and joined only by the destructor, which first joins
        // this loop so that no thread can be added after it takes the list.
        connectionThreads.emplace_back([this, connection] {
            serve(connection);
            ::close(connection);
        });
    }
}

void LocalHttpServer::serve(int connection)
{
    // The request head, up to its empty line.
    std::string head;

    // Reading stops at the blank line or after 64 KiB; a longer head is parsed from what has
    // arrived.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536)
    {
        if (stopping)
            return;

        pollfd p{connection, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;

        char buffer[4096];
        const auto n = ::recv(connection, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return;
        head.append(buffer, (size_t)n);
    }

    const auto lineEnd = head.find("\r\n");
    const auto requestLine = head.substr(0, lineEnd);
    const auto firstBlank = requestLine.find(' ');
    const auto secondBlank = requestLine.find(' ', firstBlank + 1);
    const auto method = requestLine.substr(0, firstBlank);
    // For "GET /a HTTP/1.1", firstBlank is 3 and secondBlank is 6, giving method "GET" and target
    // substr(4, 2), which is "/a".
    const auto target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);

    {
        std::lock_guard<std::mutex> guard(lock);
        // Recorded before the handler runs, so requests() lists it even if the reply is delayed or
        // never sent.
        received.push_back(method + " " + target);
    }

    const auto reply = handler(method, target);

    if (!waitOrStop(reply.delay))
        return;

    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";

    if (reply.endlessHeaders)
    {
        if (!sendAll(connection, response, stopping))
            return;

        for (long i = 0; !stopping; ++i)
        {
            if (reply.chunkInterval.count() > 0 && !waitOrStop(reply.chunkInterval))
                return;

            // Each filler line is "X-Filler-<i>: " followed by 48 'a' characters; no blank line
            // ever follows, so the head never ends.
            if (!sendAll(connection, "X-Filler-" + std::to_string(i) + ": " + std::string(48, 'a') + "\r\n", stopping))
                return; // the client went away
        }

        return;
    }
    response += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& h : reply.headers)
        response += h + "\r\n";
    // Without Content-Length, and with Connection: close, a client can find the end of an endless
    // body only when the connection closes.
    if (!reply.endless)
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += reply.body;

    if (!sendAll(connection, response, stopping) || !reply.endless)
        return;

    // After the body, 64 spaces are sent per step until the client stops reading or the server
    // stops.
    const std::string chunk(64, ' ');

    while (!stopping)
    {
        if (reply.chunkInterval.count() > 0 && !waitOrStop(reply.chunkInterval))
            return;

        if (!sendAll(connection, chunk, stopping))
            return; // the client went away
    }
}

} // namespace nelvaro::test
