#pragma once

// Peers that never answer, for tests of what the application does while the
// network keeps it waiting: a name server that takes every query and answers
// none, and a port whose host drops every packet of a new connection.

#include <juce_core/juce_core.h>

#include <atomic>
#include <string>
#include <thread>

namespace nelvaro::test {

// A name server on a loopback address (127.83.53.x, port 53) that reads every
// query and answers none, made the resolver of this process and of the
// processes it starts afterwards: a resolv.conf naming it, with
// "options timeout:5 attempts:2", is bind-mounted over /etc/resolv.conf in the
// test process's own mount namespace (enterPrivateMountNamespace in
// support/app_harness.h). A look-up of a name that the hosts file does not
// hold then waits ten seconds before it fails. Needs root (port 53, the
// mount); active() is false when something is missing. Everything is undone
// when the object goes.
class SilentNameServer
{
public:
    // folder: where the resolv.conf is written.
    explicit SilentNameServer(const juce::File& folder);
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool active() const { return mounted; }

    // How many queries have arrived so far.
    int queries() const { return received; }

private:
    void readLoop();

    int socket = -1;
    bool mounted = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> received{0};
    std::thread reader;
};

// A port on 127.0.0.1 where connections are never made, as with a host that
// drops packets: its listener takes one connection (made here) and never
// accepts it, so its queue is full and the kernel drops every further SYN;
// a client's connect waits, resending, until it gives up.
class DroppingPort
{
public:
    DroppingPort();
    ~DroppingPort();
    DroppingPort(const DroppingPort&) = delete;
    DroppingPort& operator=(const DroppingPort&) = delete;

    int port() const { return boundPort; }

    // Whether a connection to the port still waits 300 ms after its start.
    bool dropsConnections() const;

    // How many connections to the port, of any process, wait for their
    // handshake (state SYN_SENT in /proc/net/tcp).
    int connectionsBeingMade() const;

    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const;

private:
    int listener = -1;
    int filler = -1;
    int boundPort = 0;
};

} // namespace nelvaro::test
