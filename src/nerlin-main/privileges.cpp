// Giving up root for the rest of a run (-Z USER).

#include "privileges.hpp"

#include <nerlin/exception.hpp>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Nerlin
{
namespace
{
/// The capability sets of the calling thread, as 64-bit masks.
struct CapabilitySets
{
    uint64_t effective = 0;
    uint64_t permitted = 0;
    uint64_t inheritable = 0;
};

/// capget and capset straight from the kernel (no libcap): version 3 holds
/// two 32-bit words per set.
bool readCapabilities(CapabilitySets& sets)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    sets.effective = data[0].effective | (static_cast<uint64_t>(data[1].effective) << 32);
    sets.permitted = data[0].permitted | (static_cast<uint64_t>(data[1].permitted) << 32);
    sets.inheritable = data[0].inheritable | (static_cast<uint64_t>(data[1].inheritable) << 32);
    return true;
}

/// Empties the effective, permitted and inheritable sets; lowering them
/// needs no privilege.
bool clearCapabilities()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

bool effective(const CapabilitySets& sets, int capability)
{
    return ((sets.effective >> capability) & 1) != 0;
}

/// Empties the bounding set, so that no program this process runs later
/// (a set-user-ID one included) can gain a capability back. Dropping from
/// it takes CAP_SETPCAP, which a service manager may already have taken
/// away; then the set stays as it is, and the change of user below still
/// clears every capability of the process itself.
void emptyBoundingSet()
{
    CapabilitySets sets;
    if (!readCapabilities(sets) || !effective(sets, CAP_SETPCAP))
        return;
    // PR_CAPBSET_READ fails with EINVAL past the kernel's last capability.
    for (int capability = 0; capability < 64; ++capability) {
        const int present = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
        if (present < 0)
            break;
        if (present == 1)
            prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    }
}

[[noreturn]] void failedCall(const UnprivilegedUser& user, const char* call, int error)
{
    NERLIN_THROW("could not drop privileges to " << user.name << ": " << call << ": "
                                                 << std::strerror(error));
}
} // namespace

UnprivilegedUser checkUnprivilegedUser(const std::string& name)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0)
        NERLIN_THROW("could not look up user " << name << " for -Z: " << std::strerror(error));
    if (!found)
        NERLIN_THROW("unknown user " << name << " for -Z: no such user");
    UnprivilegedUser user;
    user.name = name;
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    if (user.uid == 0)
        NERLIN_THROW("user " << name << " for -Z has uid 0 and would keep every privilege: "
                             << "name an unprivileged user");

    // Refused now rather than after the outputs were created: the change of
    // groups takes CAP_SETGID, the change of user CAP_SETUID.
    CapabilitySets sets;
    if (!readCapabilities(sets))
        NERLIN_THROW("could not read the process's capabilities: " << std::strerror(errno));
    if (!effective(sets, CAP_SETUID) || !effective(sets, CAP_SETGID))
        NERLIN_THROW("cannot drop privileges to "
                     << name << ": the process may not change its user and groups "
                     << "(it lacks CAP_SETUID or CAP_SETGID)");
    return user;
}

void checkAccessAfterDrop(const UnprivilegedUser& user, const std::vector<AccessAfterDrop>& needs)
{
    if (needs.empty())
        return;
    // Looked up before the fork: the child makes system calls only.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()))
            count = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        NERLIN_THROW("could not check what " << user.name << " may do: " << std::strerror(errno));
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        NERLIN_THROW("could not check what " << user.name << " may do: " << std::strerror(error));
    }
    if (child == 0) {
        // The first need refused, and why, as two ints; nothing when all
        // are met.
        int answer[2] = {-1, 0};
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(user.gid) != 0 ||
            setuid(user.uid) != 0) {
            answer[1] = errno;
        } else {
            for (size_t i = 0; i < needs.size(); ++i) {
                const int mode = needs[i].directory ? W_OK | X_OK : X_OK;
                if (access(needs[i].path.c_str(), mode) != 0) {
                    answer[0] = static_cast<int>(i);
                    answer[1] = errno;
                    break;
                }
            }
        }
        if (answer[1] != 0 && write(ends[1], answer, sizeof answer) < 0) {
        }
        _exit(0);
    }
    close(ends[1]);
    int answer[2] = {-1, 0};
    ssize_t got;
    do
        got = read(ends[0], answer, sizeof answer);
    while (got < 0 && errno == EINTR);
    close(ends[0]);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof answer))
        return;
    if (answer[0] < 0)
        NERLIN_THROW("could not check what " << user.name << " may do: could not become "
                                             << user.name << ": " << std::strerror(answer[1]));
    const AccessAfterDrop& need = needs[static_cast<size_t>(answer[0])];
    if (need.directory)
        NERLIN_THROW("user " << user.name << " of -Z cannot create files in " << need.path
                             << ", where the rotation creates its next files: "
                             << std::strerror(answer[1]));
    NERLIN_THROW("user " << user.name << " of -Z cannot run " << need.path << ": "
                         << std::strerror(answer[1]));
}

void dropPrivileges(const UnprivilegedUser& user)
{
    // A process that asked to keep its capabilities across the change of
    // user would keep them; nothing of it is wanted here.
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0)
        failedCall(user, "prctl(PR_SET_KEEPCAPS)", errno);
    emptyBoundingSet();

    // Groups first, user last: once the user is changed, the process may no
    // longer change its groups.
    if (initgroups(user.name.c_str(), user.gid) != 0)
        failedCall(user, "initgroups", errno);
    if (setgid(user.gid) != 0)
        failedCall(user, "setgid", errno);
    if (setuid(user.uid) != 0)
        failedCall(user, "setuid", errno);

    // The kernel clears the capabilities when the last of the real,
    // effective and saved uids leaves 0, unless the secure bits say
    // otherwise (SECBIT_NO_SETUID_FIXUP): clear them here in any case. An
    // empty permitted or inheritable set also empties the ambient set; the
    // explicit clear is for kernels that see it otherwise.
    if (!clearCapabilities())
        failedCall(user, "capset", errno);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

    uid_t realUID = 0, effectiveUID = 0, savedUID = 0;
    gid_t realGID = 0, effectiveGID = 0, savedGID = 0;
    if (getresuid(&realUID, &effectiveUID, &savedUID) != 0 ||
        getresgid(&realGID, &effectiveGID, &savedGID) != 0)
        failedCall(user, "getresuid", errno);
    if (realUID != user.uid || effectiveUID != user.uid || savedUID != user.uid ||
        realGID != user.gid || effectiveGID != user.gid || savedGID != user.gid)
        NERLIN_THROW("could not drop privileges to " << user.name
                                                     << ": the user or group did not change");
    // The proof: root is out of reach for good.
    if (setuid(0) == 0 || setgid(0) == 0)
        NERLIN_THROW("could not drop privileges to " << user.name
                                                     << ": the process could become root again");
    CapabilitySets left;
    if (!readCapabilities(left))
        failedCall(user, "capget", errno);
    if (left.effective != 0 || left.permitted != 0 || left.inheritable != 0)
        NERLIN_THROW("could not drop privileges to " << user.name
                                                     << ": capabilities are left after the "
                                                     << "change of user");
}
} // namespace Nerlin
