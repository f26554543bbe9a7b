#ifndef NERLIN_PRIVILEGES_HPP
#define NERLIN_PRIVILEGES_HPP

// Giving up root for the rest of a run (-Z USER): the user is looked up and
// the combination checked before anything is opened; the drop itself comes
// once every device, socket and output is open.

#include <sys/types.h>

#include <string>
#include <vector>

namespace Nerlin
{
/// The account a run drops to.
struct UnprivilegedUser
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

/// Looks `name` up in the password database and checks that the process
/// can become it: an unknown user, a user of uid 0 and a process without
/// the privilege to change its user and groups are refused here, before any
/// output is created.
UnprivilegedUser checkUnprivilegedUser(const std::string& name);

/// Something the run needs of the file system once it has dropped to the
/// user: a directory to create files in (a rotation's), or a program to run
/// (--post-rotate's).
struct AccessAfterDrop
{
    std::string path;
    bool directory = false;
};

/// Refuses, naming the user and the path, what `user` could not do: tried
/// in a child that has become the user (its groups included), so that the
/// kernel's own rules decide (modes, ACLs, a read-only mount).
void checkAccessAfterDrop(const UnprivilegedUser& user, const std::vector<AccessAfterDrop>& needs);

/// Drops to `user` for good: supplementary groups (initgroups), group
/// (setgid) and user (setuid), in that order, each checked; the bounding
/// set is emptied first where the process may do so. Then verifies that
/// the user cannot become root again and that no capability is left
/// (effective, permitted, inheritable, ambient). Must be called while the
/// process has a single thread: credentials are per thread. Throws on any
/// failure.
void dropPrivileges(const UnprivilegedUser& user);
} // namespace Nerlin

#endif
