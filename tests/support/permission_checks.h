#pragma once

namespace nelvaro::test {

// While it lives, the calling thread is held to file permissions even when
// the test runs as root: the capabilities that override them
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) leave the thread's
// effective set. They stay permitted and come back when the object goes.
// Without them (an ordinary user) nothing changes.
class ScopedPermissionChecks
{
public:
    ScopedPermissionChecks();
    ~ScopedPermissionChecks();
    ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
    ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;

    // False when the capabilities could not be read or dropped: permissions
    // may then not apply.
    bool active() const { return dropped; }

private:
    unsigned int saved[6] = {}; // two sets of effective, permitted, inheritable
    bool dropped = false;
};

} // namespace nelvaro::test
