/*
 * Clears three file-permission capabilities from the calling thread's effective set, keeping the
 * raw capability words so the destructor can write them back.
 */
#include "support/permission_checks.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace nelvaro::test {

namespace {

__user_cap_header_struct thisThread()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    // Version 3 takes two data structs, for capabilities 0-31 and 32-63, and pid 0 means the
    // calling thread.
    header.pid = 0;
    return header;
}

} // namespace

ScopedPermissionChecks::ScopedPermissionChecks()
{
    static_assert(sizeof(saved) == 2 * sizeof(__user_cap_data_struct));
    auto header = thisThread();
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    std::memcpy(saved, data, sizeof(saved));
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[capability / 32].effective &= ~(1u << (capability % 32));
    dropped = ::syscall(SYS_capset, &header, data) == 0;
}

ScopedPermissionChecks::~ScopedPermissionChecks()
{
    if (!dropped)
        return;
    auto header = thisThread();
    __user_cap_data_struct data[2]{};
    std::memcpy(data, saved, sizeof(saved));
    ::syscall(SYS_capset, &header, data);
}

} // namespace nelvaro::test
