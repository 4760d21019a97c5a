// Value descriptions of messages, their builders, and their materialised form.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "Client.hpp"
#include "velko/platform/EsSimulation.hpp"
#include "velko/platform/Proc.hpp"

namespace velko::platform::es {

FileSpec FileSpec::withStatOf(const std::string& path) {
    FileSpec f(path);
    if (::stat(path.c_str(), &f.stat) != 0) f.stat = {};
    return f;
}

ProcessSpec ProcessSpec::make(pid_t pid, std::uint32_t pidVersion) {
    ProcessSpec p;
    p.token = makeAuditToken(pid, pidVersion);
    p.parentToken = makeAuditToken(1, 1);
    p.responsibleToken = p.token;
    p.groupId = pid;
    p.sessionId = pid;
    p.executable = FileSpec("/bin/true");
    return p;
}

std::optional<ProcessSpec> ProcessSpec::fromLive(pid_t pid) {
    auto info = proc::stat(pid);
    if (!info) return std::nullopt;
    ProcessSpec p = make(pid, proc::pidVersionFromStartTicks(info->startTicks));
    if (auto exe = proc::executablePath(pid)) p.executable = FileSpec::withStatOf(*exe);
    p.uid(proc::effectiveUid(pid).value_or(0), proc::effectiveGid(pid).value_or(0));
    p.parent(info->ppid, proc::pidVersion(info->ppid).value_or(0));
    p.groupId = info->pgrp;
    p.session(info->session, proc::terminalPath(info->ttyNr));
    p.startTime = proc::startTimeFromTicks(info->startTicks);
    return p;
}

ProcessSpec ProcessSpec::self() {
    audit_token_t token;
    taskAuditToken(&token);
    auto live = fromLive(::getpid());
    ProcessSpec p = live ? *live : make(::getpid(), token.val[7]);
    p.token = token;
    p.responsibleToken = token;
    return p;
}

ProcessSpec& ProcessSpec::exe(std::string path) {
    executable = FileSpec(std::move(path));
    return *this;
}

ProcessSpec& ProcessSpec::uid(uid_t euid, gid_t egid) {
    token.val[0] = token.val[1] = token.val[3] = euid;
    token.val[2] = token.val[4] = egid;
    return *this;
}

ProcessSpec& ProcessSpec::parent(pid_t pid, std::uint32_t pidVersion) {
    ppid = pid;
    originalPpid = pid;
    parentToken = makeAuditToken(pid, pidVersion);
    return *this;
}

ProcessSpec& ProcessSpec::responsible(pid_t pid, std::uint32_t pidVersion) {
    responsibleToken = makeAuditToken(pid, pidVersion);
    return *this;
}

ProcessSpec& ProcessSpec::signing(TokenSpec signing, TokenSpec team, bool platform) {
    signingId = std::move(signing);
    teamId = std::move(team);
    platformBinary = platform;
    return *this;
}

ProcessSpec& ProcessSpec::cdhashBytes(const std::array<std::uint8_t, ES_CDHASH_LEN>& bytes) {
    cdhash = bytes;
    return *this;
}

ProcessSpec& ProcessSpec::session(pid_t id, std::optional<std::string> ttyPath) {
    sessionId = id;
    token.val[6] = static_cast<std::uint32_t>(id);
    if (ttyPath) {
        tty = FileSpec(*ttyPath);
    } else {
        tty.reset();
    }
    return *this;
}

ProcessSpec& ProcessSpec::started(timeval start) {
    startTime = start;
    return *this;
}

std::vector<std::string> MessageSpec::targetPaths() const {
    OwnedMessage m(*this);
    return targetPathsOf(m.message());
}

namespace msg {
namespace {

MessageSpec base(es_event_type_t type, const ProcessSpec& process) {
    MessageSpec m;
    m.type = type;
    m.process = process;
    return m;
}

MessageSpec execOf(es_event_type_t type, const ProcessSpec& process, const ProcessSpec& target,
                   std::vector<TokenSpec> args, std::optional<FileSpec> script) {
    MessageSpec m = base(type, process);
    m.subject = target;
    m.args = std::move(args);
    m.fileA = std::move(script);
    return m;
}

MessageSpec oneFile(es_event_type_t type, const ProcessSpec& process, FileSpec file) {
    MessageSpec m = base(type, process);
    m.fileA = std::move(file);
    return m;
}

MessageSpec renameNew(es_event_type_t type, const ProcessSpec& process, FileSpec source, FileSpec dir, TokenSpec name) {
    MessageSpec m = base(type, process);
    m.fileA = std::move(source);
    m.destination = ES_DESTINATION_TYPE_NEW_PATH;
    m.fileB = std::move(dir);
    m.name = std::move(name);
    return m;
}

MessageSpec renameExisting(es_event_type_t type, const ProcessSpec& process, FileSpec source, FileSpec destination) {
    MessageSpec m = base(type, process);
    m.fileA = std::move(source);
    m.destination = ES_DESTINATION_TYPE_EXISTING_FILE;
    m.fileC = std::move(destination);
    return m;
}

MessageSpec toDir(es_event_type_t type, const ProcessSpec& process, FileSpec source, FileSpec dir, TokenSpec name) {
    MessageSpec m = base(type, process);
    m.fileA = std::move(source);
    m.fileB = std::move(dir);
    m.name = std::move(name);
    return m;
}

}  // namespace

MessageSpec exec(const ProcessSpec& process, const ProcessSpec& target, std::vector<TokenSpec> args,
                 std::optional<FileSpec> script) {
    return execOf(ES_EVENT_TYPE_NOTIFY_EXEC, process, target, std::move(args), std::move(script));
}
MessageSpec authExec(const ProcessSpec& process, const ProcessSpec& target, std::vector<TokenSpec> args,
                     std::optional<FileSpec> script) {
    return execOf(ES_EVENT_TYPE_AUTH_EXEC, process, target, std::move(args), std::move(script));
}
MessageSpec fork(const ProcessSpec& parent, const ProcessSpec& child) {
    MessageSpec m = base(ES_EVENT_TYPE_NOTIFY_FORK, parent);
    m.subject = child;
    return m;
}
MessageSpec exit(const ProcessSpec& process, int stat) {
    MessageSpec m = base(ES_EVENT_TYPE_NOTIFY_EXIT, process);
    m.stat = stat;
    return m;
}
MessageSpec open(const ProcessSpec& process, FileSpec file, std::int32_t fflag) {
    MessageSpec m = oneFile(ES_EVENT_TYPE_NOTIFY_OPEN, process, std::move(file));
    m.flags = fflag;
    return m;
}
MessageSpec authOpen(const ProcessSpec& process, FileSpec file, std::int32_t fflag) {
    MessageSpec m = oneFile(ES_EVENT_TYPE_AUTH_OPEN, process, std::move(file));
    m.flags = fflag;
    return m;
}
MessageSpec write(const ProcessSpec& process, FileSpec file) {
    return oneFile(ES_EVENT_TYPE_NOTIFY_WRITE, process, std::move(file));
}
MessageSpec close(const ProcessSpec& process, FileSpec file, bool modified) {
    MessageSpec m = oneFile(ES_EVENT_TYPE_NOTIFY_CLOSE, process, std::move(file));
    m.modified = modified;
    return m;
}
MessageSpec createNew(const ProcessSpec& process, FileSpec dir, TokenSpec name, mode_t mode) {
    MessageSpec m = base(ES_EVENT_TYPE_NOTIFY_CREATE, process);
    m.destination = ES_DESTINATION_TYPE_NEW_PATH;
    m.fileB = std::move(dir);
    m.name = std::move(name);
    m.mode = mode;
    return m;
}
MessageSpec createExisting(const ProcessSpec& process, FileSpec file) {
    MessageSpec m = base(ES_EVENT_TYPE_NOTIFY_CREATE, process);
    m.destination = ES_DESTINATION_TYPE_EXISTING_FILE;
    m.fileC = std::move(file);
    return m;
}
MessageSpec renameToNew(const ProcessSpec& process, FileSpec source, FileSpec dir, TokenSpec name) {
    return renameNew(ES_EVENT_TYPE_NOTIFY_RENAME, process, std::move(source), std::move(dir), std::move(name));
}
MessageSpec renameToExisting(const ProcessSpec& process, FileSpec source, FileSpec destination) {
    return renameExisting(ES_EVENT_TYPE_NOTIFY_RENAME, process, std::move(source), std::move(destination));
}
MessageSpec authRenameToNew(const ProcessSpec& process, FileSpec source, FileSpec dir, TokenSpec name) {
    return renameNew(ES_EVENT_TYPE_AUTH_RENAME, process, std::move(source), std::move(dir), std::move(name));
}
MessageSpec authRenameToExisting(const ProcessSpec& process, FileSpec source, FileSpec destination) {
    return renameExisting(ES_EVENT_TYPE_AUTH_RENAME, process, std::move(source), std::move(destination));
}
MessageSpec unlink(const ProcessSpec& process, FileSpec file) {
    return oneFile(ES_EVENT_TYPE_NOTIFY_UNLINK, process, std::move(file));
}
MessageSpec authUnlink(const ProcessSpec& process, FileSpec file) {
    return oneFile(ES_EVENT_TYPE_AUTH_UNLINK, process, std::move(file));
}
MessageSpec authTruncate(const ProcessSpec& process, FileSpec file) {
    return oneFile(ES_EVENT_TYPE_AUTH_TRUNCATE, process, std::move(file));
}
MessageSpec authLink(const ProcessSpec& process, FileSpec source, FileSpec targetDir, TokenSpec name) {
    return toDir(ES_EVENT_TYPE_AUTH_LINK, process, std::move(source), std::move(targetDir), std::move(name));
}
MessageSpec authClone(const ProcessSpec& process, FileSpec source, FileSpec targetDir, TokenSpec name) {
    return toDir(ES_EVENT_TYPE_AUTH_CLONE, process, std::move(source), std::move(targetDir), std::move(name));
}
MessageSpec authCopyfile(const ProcessSpec& process, FileSpec source, std::optional<FileSpec> targetFile,
                         FileSpec targetDir, TokenSpec name) {
    MessageSpec m =
        toDir(ES_EVENT_TYPE_AUTH_COPYFILE, process, std::move(source), std::move(targetDir), std::move(name));
    m.fileC = std::move(targetFile);
    return m;
}

}  // namespace msg

// ---------------------------------------------------------------------------------------------

struct OwnedMessage::Storage {
    std::deque<std::string> strings;
    std::deque<es_file_t> files;
    std::deque<es_process_t> processes;
    std::vector<es_string_token_t> args;

    es_string_token_t token(const TokenSpec& spec) {
        const std::string& s = strings.emplace_back(spec.bytes);
        return es_string_token_t{s.size(), spec.absentData ? nullptr : s.data()};
    }
    es_file_t* file(const FileSpec& spec) {
        es_file_t& f = files.emplace_back();
        f.path = token(spec.path);
        f.path_truncated = spec.truncated;
        f.stat = spec.stat;
        return &f;
    }
    es_file_t* file(const std::optional<FileSpec>& spec) { return spec ? file(*spec) : nullptr; }
    es_process_t* process(const ProcessSpec& spec) {
        es_process_t& p = processes.emplace_back();
        p.audit_token = spec.token;
        p.ppid = spec.ppid;
        p.original_ppid = spec.originalPpid;
        p.group_id = spec.groupId;
        p.session_id = spec.sessionId;
        p.codesigning_flags = spec.codesigningFlags;
        p.is_platform_binary = spec.platformBinary;
        p.is_es_client = spec.esClient;
        std::memcpy(p.cdhash, spec.cdhash.data(), ES_CDHASH_LEN);
        p.signing_id = token(spec.signingId);
        p.team_id = token(spec.teamId);
        p.executable = file(spec.executable);
        p.tty = file(spec.tty);
        p.start_time = spec.startTime;
        p.responsible_audit_token = spec.responsibleToken;
        p.parent_audit_token = spec.parentToken;
        return &p;
    }
};

OwnedMessage::OwnedMessage(const MessageSpec& spec) : storage_(std::make_unique<Storage>()) {
    Storage& s = *storage_;
    es_message_t& m = message_;
    m.version = spec.version;
    if (spec.time) m.time = *spec.time;
    m.mach_time = spec.machTime.value_or(0);
    m.deadline = spec.deadline.value_or(0);
    m.process = s.process(spec.process);
    m.event_type = spec.type;
    m.action_type = spec.isAuth() ? ES_ACTION_TYPE_AUTH : ES_ACTION_TYPE_NOTIFY;
    es_events_t& e = m.event;
    switch (spec.type) {
        case ES_EVENT_TYPE_AUTH_EXEC:
        case ES_EVENT_TYPE_NOTIFY_EXEC:
            e.exec.target = s.process(spec.subject.value_or(spec.process));
            e.exec.script = s.file(spec.fileA);
            e.exec.cwd = s.file(spec.fileB);
            for (const auto& a : spec.args) s.args.push_back(s.token(a));
            e.exec.args = s.args.data();
            e.exec.arg_count = static_cast<std::uint32_t>(s.args.size());
            e.exec.stopped = s.token(spec.name);
            break;
        case ES_EVENT_TYPE_NOTIFY_FORK: e.fork.child = s.process(spec.subject.value_or(spec.process)); break;
        case ES_EVENT_TYPE_NOTIFY_EXIT: e.exit.stat = spec.stat; break;
        case ES_EVENT_TYPE_AUTH_OPEN:
        case ES_EVENT_TYPE_NOTIFY_OPEN:
            e.open.file = s.file(spec.fileA);
            e.open.fflag = spec.flags;
            break;
        case ES_EVENT_TYPE_NOTIFY_WRITE: e.write.target = s.file(spec.fileA); break;
        case ES_EVENT_TYPE_NOTIFY_CLOSE:
            e.close.target = s.file(spec.fileA);
            e.close.modified = spec.modified;
            break;
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            e.create.destination_type = spec.destination;
            if (spec.destination == ES_DESTINATION_TYPE_EXISTING_FILE) {
                e.create.destination.existing_file = s.file(spec.fileC);
            } else {
                e.create.destination.new_path.dir = s.file(spec.fileB);
                e.create.destination.new_path.filename = s.token(spec.name);
                e.create.destination.new_path.mode = spec.mode;
            }
            break;
        case ES_EVENT_TYPE_AUTH_RENAME:
        case ES_EVENT_TYPE_NOTIFY_RENAME:
            e.rename.source = s.file(spec.fileA);
            e.rename.destination_type = spec.destination;
            if (spec.destination == ES_DESTINATION_TYPE_EXISTING_FILE) {
                e.rename.destination.existing_file = s.file(spec.fileC);
            } else {
                e.rename.destination.new_path.dir = s.file(spec.fileB);
                e.rename.destination.new_path.filename = s.token(spec.name);
            }
            break;
        case ES_EVENT_TYPE_AUTH_UNLINK:
        case ES_EVENT_TYPE_NOTIFY_UNLINK:
            e.unlink.target = s.file(spec.fileA);
            e.unlink.parent_dir = s.file(spec.fileB);
            break;
        case ES_EVENT_TYPE_AUTH_TRUNCATE: e.truncate.target = s.file(spec.fileA); break;
        case ES_EVENT_TYPE_AUTH_LINK:
            e.link.source = s.file(spec.fileA);
            e.link.target_dir = s.file(spec.fileB);
            e.link.target_filename = s.token(spec.name);
            break;
        case ES_EVENT_TYPE_AUTH_CLONE:
            e.clone.source = s.file(spec.fileA);
            e.clone.target_dir = s.file(spec.fileB);
            e.clone.target_name = s.token(spec.name);
            break;
        case ES_EVENT_TYPE_AUTH_COPYFILE:
            e.copyfile.source = s.file(spec.fileA);
            e.copyfile.target_file = s.file(spec.fileC);
            e.copyfile.target_dir = s.file(spec.fileB);
            e.copyfile.target_name = s.token(spec.name);
            e.copyfile.mode = spec.mode;
            e.copyfile.flags = spec.flags;
            break;
        default: break;
    }
}

OwnedMessage::~OwnedMessage() = default;

void OwnedMessage::scribble() {
    for (auto& str : storage_->strings) std::memset(str.data(), 0xDB, str.size());
    for (auto& p : storage_->processes) {
        for (auto& w : p.audit_token.val) w = 0xDBDBDBDBu;
        std::memset(p.cdhash, 0xDB, sizeof p.cdhash);
        p.ppid = p.original_ppid = -1;
    }
    message_.version = 0xDBDBDBDBu;
    message_.event_type = static_cast<es_event_type_t>(0xDBDBDBDBu);
    message_.auth_id = 0;
    message_.deadline = 0;
}

}  // namespace velko::platform::es
