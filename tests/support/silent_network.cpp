/*
 * Builds two loopback peers that never reply. SilentNameServer enters a private mount namespace,
 * binds UDP port 53 on the first free 127.83.53.x, bind-mounts a resolv.conf naming it over the
 * system one, and counts queries on a reader thread. DroppingPort fills a listener's backlog with
 * one connection of its own, so later connections stay in their handshake, and reads /proc/net/tcp
 * to count them.
 */
#include "support/silent_network.h"

#include "support/app_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nelvaro::test {
namespace {

constexpr const char* resolverConfiguration = "/etc/resolv.conf";

sockaddr_in loopback(const char* address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

} // namespace

SilentNameServer::SilentNameServer(const juce::File& folder)
{
    // The namespace is entered first, so the mount below is seen only by this process and the
    // children it starts later.
    if (!enterPrivateMountNamespace())
        return;

    // An address of its own, so that tests in other processes may run one
    // each at the same time.
    std::string address;

    // Tries hosts .1 to .254, and a failed bind moves on to the next one, e.g. to .2 when another
    // process already holds .1.
    for (int host = 1; host < 255 && socket < 0; ++host)
    {
        address = "127.83.53." + std::to_string(host);
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto a = loopback(address.c_str(), 53);

        if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0)
            socket = s;
        else if (s >= 0)
            ::close(s);
    }

    if (socket < 0)
        return;

    const auto configuration = folder.getChildFile("resolv.conf");

    if (!configuration.replaceWithText("nameserver " + juce::String(address) + "\noptions timeout:5 attempts:2\n",
                                       false, false, "\n"))
        return;

    mounted =
        ::mount(configuration.getFullPathName().toRawUTF8(), resolverConfiguration, nullptr, MS_BIND, nullptr) == 0;

    // Without the mount, active() is false and no reader thread runs to be joined.
    if (mounted)
        reader = std::thread([this] { readLoop(); });
}

SilentNameServer::~SilentNameServer()
{
    if (mounted)
        ::umount2(resolverConfiguration, MNT_DETACH);

    stopping = true;

    // The socket is closed only after the reader has stopped polling it.
    if (reader.joinable())
        reader.join();

    if (socket >= 0)
        ::close(socket);
}

void SilentNameServer::readLoop()
{
    char query[4096];

    while (!stopping)
    {
        pollfd p{socket, POLLIN, 0};

        // Datagrams are only counted, never answered.
        if (::poll(&p, 1, 20) > 0 && ::recv(socket, query, sizeof(query), MSG_DONTWAIT) > 0)
            ++received;
    }
}

DroppingPort::DroppingPort()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, and getsockname below reads back which one.
    auto a = loopback("127.0.0.1", 0);
    socklen_t length = sizeof(a);

    // A queue of one connection, filled at once.
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0 || ::listen(listener, 0) != 0)
        throw std::runtime_error("DroppingPort: no listener");

    boundPort = ntohs(a.sin_port);
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    // The kernel completes this handshake itself and queues it unaccepted, which fills the backlog
    // given to listen as 0.
    if (filler < 0 || ::connect(filler, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("DroppingPort: the queue could not be filled");
}

DroppingPort::~DroppingPort()
{
    ::close(filler);
    ::close(listener);
}

bool DroppingPort::dropsConnections() const
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto a = loopback("127.0.0.1", boundPort);

    if (probe < 0)
        return false;

    const bool waiting =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 && errno == EINPROGRESS;
    pollfd p{probe, POLLOUT, 0};
    // A poll result of 0 means neither success nor failure within 300 ms, so the SYN still gets no
    // answer.
    const bool stillWaiting = waiting && ::poll(&p, 1, 300) == 0;
    ::close(probe);
    return stillWaiting;
}

int DroppingPort::connectionsBeingMade() const
{
    // "sl local_address rem_address st ...": addresses as hex IP:port, state
    // 02 is SYN_SENT.
    char remote[16];
    // Port 8080 gives "0100007F:1F90", in the hex form the table uses.
    std::snprintf(remote, sizeof(remote), "0100007F:%04X", boundPort);
    int count = 0;

    std::ifstream table("/proc/net/tcp");
    std::string line;

    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, peer, state;

        // The table's header line parses too, but its rem_address word never equals remote.
        if (fields >> slot >> local >> peer >> state && peer == remote && state == "02")
            ++count;
    }

    return count;
}

std::string DroppingPort::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(boundPort) + path;
}

} // namespace nelvaro::test
