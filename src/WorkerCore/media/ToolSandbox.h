#pragma once

#include "media/ToolSandboxMode.h"

#include <QString>
#include <QtGlobal>
#include <memory>

// Confinement of the ffmpeg and ffprobe children: a source is hostile, so the
// tools run on it may touch nothing but their job's folder and the system
// files a tool needs, open no socket, gain no privilege and leave no core
// dump. Files and TCP through Landlock, sockets through a seccomp filter, the
// rest through prctl and resource limits. Everything that can fail is done in
// the parent, where it can be told; the child only applies what was prepared.
class ToolSandbox {
public:
    // What this kernel lets a child be confined with.
    struct Support {
        int landlockABI = 0;
        bool seccomp = false;
        // Empty when a child can be confined; else why not, in words.
        QString unavailableReason = QStringLiteral("the kernel was not asked");

        bool available() const { return unavailableReason.isEmpty(); }
    };

    struct Limits {
        // Largest file a tool may write; 0: none.
        qint64 fileSizeBytes = defaultFileSizeLimit;
        // Memory (heap, stacks, private mappings) a tool may use; 0: none.
        qint64 memoryBytes = 0;

        bool operator==(const Limits&) const = default;
    };

    static constexpr qint64 defaultFileSizeLimit = qint64(64) << 30;

    enum class FolderAccess {
        // Reads the folder's files (a probe of the source).
        readOnly,
        // Reads, writes, creates and removes within it (an encode).
        readWrite,
    };

    // One child's confinement: prepared before the fork, applied in the child
    // between fork and exec. Keep it alive until the process has started.
    class Child {
    public:
        Child() = default;
        ~Child();
        Child(const Child&) = delete;
        Child& operator=(const Child&) = delete;

        bool confined() const { return m_rulesetFd >= 0; }
        bool limitsMemory() const { return m_applies && m_limits.memoryBytes > 0; }
        // Only async-signal-safe calls. A step that fails ends the child with
        // status 126 and a line on its error output: it never runs unconfined.
        void applyInChild() const noexcept;

    private:
        friend class ToolSandbox;
        // Limits and no_new_privs, even where Landlock is missing.
        bool m_applies = false;
        int m_rulesetFd = -1;
        Limits m_limits;
    };

    // Asks the kernel, without confining anything.
    static Support detectSupport();

    // Unconfined: mode off.
    ToolSandbox() = default;
    ToolSandbox(ToolSandboxMode mode, Support support, Limits limits);

    // The same kernel support under another mode and limits.
    ToolSandbox withPolicy(ToolSandboxMode mode, Limits limits) const {
        return ToolSandbox(mode, m_support, limits);
    }

    ToolSandboxMode mode() const { return m_mode; }
    const Support& support() const { return m_support; }
    const Limits& limits() const { return m_limits; }
    // Whether children are confined.
    bool confines() const { return m_mode != ToolSandboxMode::off && m_support.available(); }
    // "ffmpeg is confined to each job's folder", or why it is not.
    QString stateText() const;

    // The confinement of one run of `executable` on `folder` (empty: no folder
    // at all). Limits apply whenever the mode is not off. Throws
    // ToolSandboxError when the mode requires confinement and it cannot be had.
    std::unique_ptr<Child> prepare(const QString& executable, const QString& folder,
                                   FolderAccess access) const;

private:
    ToolSandboxMode m_mode = ToolSandboxMode::off;
    Support m_support;
    Limits m_limits;
};
