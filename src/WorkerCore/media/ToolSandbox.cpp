#include "media/ToolSandbox.h"

#include "media/ToolSandboxError.h"

#include <QFile>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The headers of this distribution stop at Landlock ABI 2; the later fields
// and flags are ABI, so they are spelled out here.
struct RulesetAttr {
    __u64 handledAccessFs;
    __u64 handledAccessNet;
    __u64 scoped;
};
struct NetPortAttr {
    __u64 allowedAccess;
    __u64 port;
};
constexpr __u64 kAccessFsTruncate = 1ULL << 14;       // ABI 3
constexpr __u64 kAccessFsIoctlDev = 1ULL << 15;       // ABI 5
constexpr __u64 kAccessNetBindTcp = 1ULL << 0;        // ABI 4
constexpr __u64 kAccessNetConnectTcp = 1ULL << 1;     // ABI 4
constexpr __u64 kScopeAbstractUnixSocket = 1ULL << 0; // ABI 6
constexpr __u64 kScopeSignal = 1ULL << 1;             // ABI 6
constexpr unsigned kCloseRangeCloexec = 1U << 2;

constexpr __u64 kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr __u64 kReadExecute = kRead | LANDLOCK_ACCESS_FS_EXECUTE;

__u64 handledFs(int abi) {
    __u64 rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1; // ABI 1
    if (abi >= 2) {
        rights |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abi >= 3) {
        rights |= kAccessFsTruncate;
    }
    if (abi >= 5) {
        rights |= kAccessFsIoctlDev;
    }
    return rights;
}

// A job folder may be filled and emptied, but nothing in it is executed and
// no device, socket, pipe or link is made there.
__u64 readWriteRights(int abi) {
    return handledFs(abi) &
           (kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
            LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
            LANDLOCK_ACCESS_FS_MAKE_REG | kAccessFsTruncate | LANDLOCK_ACCESS_FS_REFER);
}

// Rights that make sense on a file rather than a folder.
constexpr __u64 kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                              LANDLOCK_ACCESS_FS_READ_FILE | kAccessFsTruncate | kAccessFsIoctlDev;

// What a tool reads besides its own executable: libraries and locale data
// under /usr (and the top-level links into it), the loader's cache, the time
// zone, the random devices, and the processor facts the codecs size their
// threads by. No /etc beyond that (a token file may live there), no /proc
// beyond two system-wide files (other processes' environments are there).
struct SystemPath {
    const char* path;
    __u64 rights;
};
constexpr SystemPath kSystemPaths[] = {
    {"/usr", kReadExecute},
    {"/lib", kReadExecute},
    {"/lib64", kReadExecute},
    {"/lib32", kReadExecute},
    {"/libx32", kReadExecute},
    {"/bin", kReadExecute},
    {"/sbin", kReadExecute},
    {"/etc/ld.so.cache", LANDLOCK_ACCESS_FS_READ_FILE},
    {"/etc/localtime", LANDLOCK_ACCESS_FS_READ_FILE},
    {"/dev/null", LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE},
    {"/dev/zero", LANDLOCK_ACCESS_FS_READ_FILE},
    {"/dev/urandom", LANDLOCK_ACCESS_FS_READ_FILE},
    {"/dev/random", LANDLOCK_ACCESS_FS_READ_FILE},
    {"/sys/devices/system/cpu", kRead},
    {"/sys/devices/system/node", kRead},
    {"/proc/stat", LANDLOCK_ACCESS_FS_READ_FILE},
    {"/proc/sys/vm/overcommit_memory", LANDLOCK_ACCESS_FS_READ_FILE},
};

#if defined(__x86_64__)
constexpr __u32 kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "No seccomp architecture for this target"
#endif

// No socket of any family (no network, no D-Bus, no journal, no keyring
// agent) and no io_uring (which can open sockets without the socket call).
// A denied call fails with an error the tool reports; nothing is killed.
// Calls through another ABI (32-bit entry points) are refused outright.
sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1), // x32
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
const sock_fprog kFilterProgram = {static_cast<unsigned short>(std::size(kFilter)), kFilter};

long createRuleset(const RulesetAttr* attr, size_t size, __u32 flags) {
    return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

int landlockABI(int* error) {
    const long abi = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    *error = abi < 0 ? errno : 0;
    return abi < 0 ? 0 : int(abi);
}

size_t rulesetSize(int abi) {
    if (abi >= 6) {
        return sizeof(RulesetAttr);
    }
    if (abi >= 4) {
        return offsetof(RulesetAttr, scoped);
    }
    return offsetof(RulesetAttr, handledAccessNet);
}

RulesetAttr rulesetFor(int abi) {
    RulesetAttr attr{};
    attr.handledAccessFs = handledFs(abi);
    if (abi >= 4) {
        // Handled with no rule allowing any port: no TCP bind or connect.
        attr.handledAccessNet = kAccessNetBindTcp | kAccessNetConnectTcp;
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    }
    return attr;
}

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Adds one folder or file. A system path this machine lacks is skipped.
void allow(int ruleset, const QByteArray& path, __u64 rights, bool mayBeMissing) {
    const int fd = ::open(path.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (mayBeMissing && errno == ENOENT) {
            return;
        }
        throw ToolSandboxError(QStringLiteral("cannot open %1: %2")
                                   .arg(QString::fromLocal8Bit(path), errnoText(errno)));
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode)) {
        rights &= kFileRights;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    const long added =
        ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int error = errno;
    ::close(fd);
    if (added != 0) {
        throw ToolSandboxError(QStringLiteral("cannot allow %1: %2")
                                   .arg(QString::fromLocal8Bit(path), errnoText(error)));
    }
}

// Lowers a limit; never raises one the worker was started with.
void lowerLimit(int resource, rlim_t value) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) {
        return;
    }
    const rlim_t capped =
        current.rlim_max == RLIM_INFINITY || value < current.rlim_max ? value : current.rlim_max;
    const rlimit lowered{capped, capped};
    ::setrlimit(resource, &lowered);
}

// What the child writes before it gives up: its error output is read into the
// run's tail, so the reason reaches the job's failure text.
[[noreturn]] void refuse(const char* step) noexcept {
    const int error = errno;
    const char* reason = ::strerrordesc_np(error);
    const char head[] = "cannot confine ffmpeg: ";
    ssize_t ignored = ::write(STDERR_FILENO, head, sizeof(head) - 1);
    ignored = ::write(STDERR_FILENO, step, std::strlen(step));
    ignored = ::write(STDERR_FILENO, ": ", 2);
    if (reason) {
        ignored = ::write(STDERR_FILENO, reason, std::strlen(reason));
    }
    ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    ::_exit(126);
}

} // namespace

ToolSandbox::Child::~Child() {
    if (m_rulesetFd >= 0) {
        ::close(m_rulesetFd);
    }
}

void ToolSandbox::Child::applyInChild() const noexcept {
    if (!m_applies) {
        return;
    }
    lowerLimit(RLIMIT_CORE, 0);
    if (m_limits.fileSizeBytes > 0) {
        lowerLimit(RLIMIT_FSIZE, rlim_t(m_limits.fileSizeBytes));
    }
    if (m_limits.memoryBytes > 0) {
        // Data, not address space: code, mapped files and reservations that are
        // never touched would make an address-space cap fail healthy encodes.
        lowerLimit(RLIMIT_DATA, rlim_t(m_limits.memoryBytes));
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        refuse("no_new_privs");
    }
    // Only the descriptors the tool is handed (its standard streams) survive
    // the exec: not the worker's sockets, database or log files.
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
        // Kernels before 5.11: one descriptor at a time.
        rlimit open{};
        const rlim_t last =
            ::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur < 65536 ? open.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < last; ++fd) {
            ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
        }
    }
    if (m_rulesetFd < 0) {
        return;
    }
    // Its own status file (memory policy, allowed CPUs); the path names this
    // process only once it exists.
    const int self = ::open("/proc/self/status", O_PATH | O_CLOEXEC);
    if (self >= 0) {
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
        rule.parent_fd = self;
        ::syscall(SYS_landlock_add_rule, m_rulesetFd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        ::close(self);
    }
    if (::syscall(SYS_landlock_restrict_self, m_rulesetFd, 0) != 0) {
        refuse("landlock_restrict_self");
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &kFilterProgram, 0, 0) != 0) {
        refuse("seccomp");
    }
}

ToolSandbox::Support ToolSandbox::detectSupport() {
    Support support;
    support.unavailableReason.clear();
    int error = 0;
    support.landlockABI = landlockABI(&error);
    if (support.landlockABI < 1) {
        switch (error) {
        case ENOSYS:
            support.unavailableReason =
                QStringLiteral("Landlock is not available (the kernel lacks it, or a container's "
                               "seccomp profile refuses it)");
            break;
        case EOPNOTSUPP:
            support.unavailableReason = QStringLiteral(
                "Landlock is not available (turned off at boot: add landlock to the lsm= kernel "
                "parameter)");
            break;
        default:
            support.unavailableReason =
                QStringLiteral("Landlock is not available: %1").arg(errnoText(error));
        }
        return support;
    }
    // Creating a real ruleset as well: some container profiles answer the
    // version query and refuse the rest.
    const RulesetAttr attr = rulesetFor(support.landlockABI);
    const long probe = createRuleset(&attr, rulesetSize(support.landlockABI), 0);
    if (probe < 0) {
        support.unavailableReason =
            QStringLiteral("Landlock is not available: %1").arg(errnoText(errno));
        return support;
    }
    ::close(int(probe));
    support.seccomp = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
    if (!support.seccomp) {
        support.unavailableReason =
            QStringLiteral("seccomp is not available: %1").arg(errnoText(errno));
    }
    return support;
}

ToolSandbox::ToolSandbox(ToolSandboxMode mode, Support support, Limits limits)
    : m_mode(mode)
    , m_support(std::move(support))
    , m_limits(limits) {}

QString ToolSandbox::stateText() const {
    if (confines()) {
        return QStringLiteral("ffmpeg is confined to each job's folder");
    }
    if (m_mode == ToolSandboxMode::off) {
        return QStringLiteral("ffmpeg runs unconfined: the tool sandbox is turned off");
    }
    return QStringLiteral("ffmpeg runs unconfined: ") + m_support.unavailableReason;
}

std::unique_ptr<ToolSandbox::Child>
ToolSandbox::prepare(const QString& executable, const QString& folder, FolderAccess access) const {
    auto child = std::make_unique<Child>();
    if (m_mode == ToolSandboxMode::off) {
        return child;
    }
    child->m_applies = true;
    child->m_limits = m_limits;
    if (!m_support.available()) {
        if (m_mode == ToolSandboxMode::require) {
            throw ToolSandboxError(m_support.unavailableReason);
        }
        return child;
    }
    const int abi = m_support.landlockABI;
    const RulesetAttr attr = rulesetFor(abi);
    const long ruleset = createRuleset(&attr, rulesetSize(abi), 0);
    if (ruleset < 0) {
        throw ToolSandboxError(QStringLiteral("landlock_create_ruleset: %1").arg(errnoText(errno)));
    }
    child->m_rulesetFd = int(ruleset);
    for (const SystemPath& path : kSystemPaths) {
        allow(child->m_rulesetFd, QByteArray(path.path), path.rights & handledFs(abi), true);
    }
    allow(child->m_rulesetFd, QFile::encodeName(executable),
          LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE, false);
    if (!folder.isEmpty()) {
        allow(child->m_rulesetFd, QFile::encodeName(folder),
              access == FolderAccess::readWrite ? readWriteRights(abi) : kRead, false);
    }
    return child;
}
