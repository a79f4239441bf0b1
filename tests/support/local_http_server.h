#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nelvaro::test {

// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: it
// listens on a free port, answers every request on a thread of its own with
// the reply its handler chooses, and stops (closing every connection) when it
// is destroyed.
class LocalHttpServer
{
public:
    struct Reply
    {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
        // Extra header lines, each without its line end ("Location: /x").
        std::vector<std::string> headers;
        // Waits this long before answering at all.
        std::chrono::milliseconds delay{0};
        // Sends body, then more bytes for as long as the client reads, every
        // chunkInterval (0: as fast as the connection takes them).
        bool endless = false;
        std::chrono::milliseconds chunkInterval{0};
        // Sends the status line, then header lines for as long as the client
        // reads, every chunkInterval; the head never ends.
        bool endlessHeaders = false;
    };

    // Called with the request's method and target ("GET", "/path").
    using Handler = std::function<Reply(const std::string& method, const std::string& target)>;

    explicit LocalHttpServer(Handler handler);
    ~LocalHttpServer();

    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return boundPort; }

    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const;

    // Every request's method and target so far, as "GET /path".
    std::vector<std::string> requests() const;

    // How many connections the server has accepted so far (whether or not a
    // request followed).
    int connections() const { return accepted; }

    // A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
    static int unusedPort();

private:
    void acceptLoop();
    void serve(int connection);
    bool waitOrStop(std::chrono::milliseconds duration);

    Handler handler;
    int listener = -1;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread acceptThread;
    mutable std::mutex lock;
    std::vector<std::thread> connectionThreads;
    std::vector<std::string> received;
};

} // namespace nelvaro::test
