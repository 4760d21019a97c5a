// The external kernel channel end to end: velko-sim-kernel runs as a child process and plays the
// kernel; this test process is the client, through the ordinary es_* calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "velko/platform/EndpointSecurity.hpp"
#include "velko/platform/EsChannel.hpp"
#include "velko/platform/Json.hpp"
#include "velko/test/TempDir.hpp"

namespace es = velko::platform::es;
namespace json = velko::platform::json;
namespace fs = std::filesystem;
using json::Json;

namespace {

using velko::test::TempDir;

// velko-sim-kernel as a child: script lines go to its standard input, report lines come back.
class KernelProcess {
public:
    explicit KernelProcess(const std::vector<std::string>& extraArgs) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<std::string> args{VELKO_SIM_KERNEL};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~KernelProcess() {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    void send(const Json& step) { sendRaw(step.dump()); }
    void sendRaw(const std::string& text) {
        const std::string line = text + "\n";
        ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The next report line; a null value at end of output or after a generous deadline.
    Json next() {
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                auto v = json::parse(line);
                return v ? *v : Json();
            }
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return Json();
            char buf[4096];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return Json();
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    Json step(const Json& s) {
        send(s);
        return next();
    }
    // Ends the script and returns the summary line and the exit status.
    std::pair<Json, int> finish() {
        ::close(stdin_);
        stdin_ = -1;
        Json last, line;
        while (!(line = next()).is_null()) last = line;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return {last, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

struct Seen {
    std::string type;
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string exe;
    std::string path;
    std::vector<std::string> args;
};

}  // namespace

TEST(KernelChannel, ScriptedSessionOverTheChannel) {
    TempDir dir;
    const std::string sock = (dir.path() / "run/velko-sim/es.sock").string();
    es::setKernelChannelPath(sock);
    KernelProcess kernel({"--socket", sock});
    Json hello = kernel.next();
    ASSERT_EQ(hello.value("listening", ""), sock);

    // A real process for the exec record. The pipe's write end closes at the exec, so reading it
    // to the end waits for the exec itself.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    const std::string childExe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe").string();

    std::mutex mu;
    std::vector<Seen> seen;
    es::es_client_t* client = nullptr;
    ASSERT_EQ(es::es_new_client(&client,
                                [&](es::es_client_t* c, const es::es_message_t* m) {
                                    Seen s;
                                    s.type = es::es_event_type_name(m->event_type);
                                    s.pid = es::audit_token_to_pid(m->process->audit_token);
                                    s.ppid = m->process->ppid;
                                    s.exe = m->process->executable->path.view();
                                    if (m->event_type == es::ES_EVENT_TYPE_AUTH_OPEN) {
                                        s.path = m->event.open.file->path.view();
                                        const bool secret = s.path.find("secret") != std::string::npos;
                                        es::es_respond_flags_result(c, m, secret ? 0 : 0xFFFFFFFF, false);
                                    } else if (m->event_type == es::ES_EVENT_TYPE_AUTH_RENAME) {
                                        es::es_respond_auth_result(c, m, es::ES_AUTH_RESULT_DENY, false);
                                    } else if (m->event_type == es::ES_EVENT_TYPE_NOTIFY_EXEC) {
                                        s.exe = m->event.exec.target->executable->path.view();
                                        for (std::uint32_t i = 0; i < es::es_exec_arg_count(&m->event.exec); ++i) {
                                            s.args.emplace_back(es::es_exec_arg(&m->event.exec, i).view());
                                        }
                                    }
                                    std::lock_guard lock(mu);
                                    seen.push_back(s);
                                }),
              es::ES_NEW_CLIENT_RESULT_SUCCESS);
    es::es_event_type_t events[] = {es::ES_EVENT_TYPE_AUTH_OPEN, es::ES_EVENT_TYPE_NOTIFY_OPEN,
                                    es::ES_EVENT_TYPE_NOTIFY_EXEC, es::ES_EVENT_TYPE_AUTH_RENAME};
    es::es_event_type_t open = es::ES_EVENT_TYPE_NOTIFY_OPEN;
    ASSERT_EQ(es::es_mute_path_events(client, "/usr/lib/", es::ES_MUTE_PATH_TYPE_TARGET_PREFIX, &open, 1),
              es::ES_RETURN_SUCCESS);
    ASSERT_EQ(es::es_subscribe(client, events, 4), es::ES_RETURN_SUCCESS);

    EXPECT_EQ(kernel.step({{"op", "wait_subscribed"}, {"event", "AUTH_RENAME"}})["ok"], true);

    const Json agent{{"pid", 4242}, {"pid_version", 9}, {"euid", 501}, {"ppid", 4000},
                     {"executable", "/usr/local/bin/node"}};
    auto message = [&](Json m) { return kernel.step({{"op", "message"}, {"message", m}}); };

    Json denied = message({{"type", "AUTH_OPEN"}, {"process", agent}, {"file_a", "/Users/u/.ssh/secret"}, {"flags", 1}});
    EXPECT_EQ(denied["allowed"], false);
    EXPECT_EQ(denied["flags"], 0);
    EXPECT_EQ(denied["answered_in_time"], true);
    ASSERT_EQ(denied["clients"].size(), 1u);
    EXPECT_EQ(denied["clients"][0]["fate"], "delivered");
    EXPECT_EQ(denied["clients"][0]["flags_answer"], true);
    EXPECT_EQ(denied["clients"][0]["pid"], ::getpid());

    Json allowed = message({{"type", "AUTH_OPEN"}, {"process", agent}, {"file_a", "/Users/u/p/a.c"}, {"flags", 1}});
    EXPECT_EQ(allowed["allowed"], true);
    EXPECT_EQ(allowed["flags"], 0xFFFFFFFFu);

    Json muted = message({{"type", "NOTIFY_OPEN"}, {"process", agent}, {"file_a", "/usr/lib/libc.so"}});
    EXPECT_EQ(muted["clients"][0]["fate"], "muted");

    Json unsubscribed = message({{"type", "AUTH_UNLINK"}, {"process", agent}, {"file_a", "/tmp/x"}});
    EXPECT_EQ(unsubscribed["clients"][0]["fate"], "not_subscribed");
    EXPECT_EQ(unsubscribed["allowed"], true);

    // A deadline of 0 ms has passed on arrival: the deny comes too late and the kernel allowed.
    Json late = message({{"type", "AUTH_RENAME"}, {"process", agent}, {"deadline_ms", 0},
                         {"file_a", "/Users/u/p/a"}, {"destination", "existing"}, {"file_c", "/Users/u/p/b"}});
    EXPECT_EQ(late["clients"][0]["fate"], "delivered");
    EXPECT_EQ(late["clients"][0]["late"], 1);
    EXPECT_EQ(late["allowed"], true);
    EXPECT_EQ(late["answered_in_time"], false);

    Json exec = message({{"type", "NOTIFY_EXEC"}, {"process", {{"live_pid", child}}},
                         {"subject", {{"live_pid", child}}}, {"args", {"sleep", "600"}}});
    EXPECT_EQ(exec["clients"][0]["fate"], "delivered");

    Json state = kernel.step({{"op", "state"}});
    ASSERT_EQ(state["clients"].size(), 1u);
    EXPECT_EQ(state["clients"][0]["subscriptions"],
              Json({"AUTH_OPEN", "AUTH_RENAME", "NOTIFY_EXEC", "NOTIFY_OPEN"}));
    EXPECT_EQ(state["clients"][0]["muted_paths"],
              Json::array({{{"type", "target_prefix"}, {"path", "/usr/lib/"}, {"events", {"NOTIFY_OPEN"}}}}));

    ASSERT_EQ(es::es_delete_client(client), es::ES_RETURN_SUCCESS);
    auto [summary, status] = kernel.finish();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["summary"]["authorisations"], 4);
    EXPECT_EQ(summary["summary"]["answered_in_time"], false);

    ASSERT_EQ(seen.size(), 4u);  // two opens, the late rename, the exec
    EXPECT_EQ(seen[0].path, "/Users/u/.ssh/secret");
    EXPECT_EQ(seen[0].pid, 4242);
    EXPECT_EQ(seen[0].exe, "/usr/local/bin/node");
    EXPECT_EQ(seen[3].type, "NOTIFY_EXEC");
    EXPECT_EQ(seen[3].pid, child);
    EXPECT_EQ(seen[3].ppid, ::getpid());
    EXPECT_EQ(seen[3].exe, childExe);
    EXPECT_EQ(seen[3].args, (std::vector<std::string>{"sleep", "600"}));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    es::setKernelChannelPath(es::kDefaultKernelChannelPath);
}

TEST(KernelChannel, RefusalAndAKernelThatGoesAway) {
    TempDir dir;
    const std::string sock = (dir.path() / "es.sock").string();
    es::setKernelChannelPath(sock);
    auto handler = [](es::es_client_t*, const es::es_message_t*) {};
    es::es_client_t* client = nullptr;
    {
        KernelProcess kernel({"--socket", sock, "--refuse", "6"});
        ASSERT_EQ(kernel.next().value("listening", ""), sock);
        EXPECT_EQ(es::es_new_client(&client, handler), es::ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS);
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(es::es_new_client(&client, handler), es::ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS);

        kernel.step({{"op", "refuse"}, {"result", 0}, {"count", 0}});
        ASSERT_EQ(es::es_new_client(&client, handler), es::ES_NEW_CLIENT_RESULT_SUCCESS);
        es::es_event_type_t t = es::ES_EVENT_TYPE_NOTIFY_EXIT;
        ASSERT_EQ(es::es_subscribe(client, &t, 1), es::ES_RETURN_SUCCESS);
        EXPECT_EQ(kernel.step({{"op", "wait_clients"}, {"count", 1}})["ok"], true);
        auto [summary, status] = kernel.finish();
        EXPECT_EQ(status, 0);
    }
    // The kernel is gone: the client keeps its own state and is deleted cleanly; a new client
    // is refused as an extension without permission is.
    es::es_event_type_t t = es::ES_EVENT_TYPE_NOTIFY_FORK;
    EXPECT_EQ(es::es_subscribe(client, &t, 1), es::ES_RETURN_SUCCESS);
    EXPECT_EQ(es::es_delete_client(client), es::ES_RETURN_SUCCESS);
    es::es_client_t* again = nullptr;
    EXPECT_EQ(es::es_new_client(&again, handler), es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    es::setKernelChannelPath(es::kDefaultKernelChannelPath);
}

// The executables reach the kernel at the fixed path; end-to-end runs put it in a private mount
// namespace with a tmpfs over /run, so the host's /run is never touched.
TEST(KernelChannel, FixedPathInsidePrivateMountNamespace) {
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespaces here: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    es::setKernelChannelPath(es::kDefaultKernelChannelPath);
    ASSERT_EQ(es::kernelChannelPath(), "/run/velko-sim/es.sock");

    KernelProcess kernel({});  // no --socket: the fixed path
    ASSERT_EQ(kernel.next().value("listening", ""), "/run/velko-sim/es.sock");
    struct stat st {};
    ASSERT_EQ(::stat("/run/velko-sim/es.sock", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    es::es_client_t* client = nullptr;
    ASSERT_EQ(es::es_new_client(&client,
                                [](es::es_client_t* c, const es::es_message_t* m) {
                                    es::es_respond_auth_result(c, m, es::ES_AUTH_RESULT_DENY, false);
                                }),
              es::ES_NEW_CLIENT_RESULT_SUCCESS);
    es::es_event_type_t exec = es::ES_EVENT_TYPE_AUTH_EXEC;
    ASSERT_EQ(es::es_subscribe(client, &exec, 1), es::ES_RETURN_SUCCESS);
    EXPECT_EQ(kernel.step({{"op", "wait_subscribed"}, {"event", "AUTH_EXEC"}})["ok"], true);
    Json result = kernel.step(
        {{"op", "message"},
         {"message", {{"type", "AUTH_EXEC"}, {"process", {{"pid", 10}}}, {"subject", {{"pid", 10}}}, {"args", {"rm"}}}}});
    EXPECT_EQ(result["allowed"], false);
    EXPECT_EQ(result["answered_in_time"], true);
    es::es_delete_client(client);
    EXPECT_EQ(kernel.finish().second, 0);
    EXPECT_NE(::stat("/run/velko-sim/es.sock", &st), 0);  // removed on exit
}

TEST(KernelChannel, BadScriptLinesAndWaitTimeouts) {
    TempDir dir;
    struct Row {
        const char* name;
        std::string line;
        int status;
    } rows[] = {
        {"not json", "{nope", 2},
        {"unknown op", R"({"op":"teleport"})", 2},
        {"message without process", R"({"op":"message","message":{"type":"AUTH_OPEN"}})", 2},
        {"unknown type", R"({"op":"message","message":{"type":"AUTH_TELEPORT","process":{"pid":1}}})", 2},
        {"fork child under an unknown key",
         R"({"op":"message","message":{"type":"NOTIFY_FORK","process":{"pid":1},"child":{"pid":2}}})", 2},
        {"nobody connects", R"({"op":"wait_clients","count":1,"timeout_s":0.05})", 3},
    };
    for (const auto& r : rows) {
        const std::string sock = (dir.path() / "es.sock").string();
        KernelProcess kernel({"--socket", sock});
        ASSERT_EQ(kernel.next().value("listening", ""), sock) << r.name;
        kernel.sendRaw(r.line);
        auto [summary, status] = kernel.finish();
        EXPECT_EQ(status, r.status) << r.name;
        EXPECT_TRUE(summary.contains("summary")) << r.name;
    }
}

TEST(KernelChannelCodec, FramesAndMessagesRoundTrip) {
    auto agent = es::ProcessSpec::make(77, 5).exe("/opt/agent").uid(501, 20).parent(70, 4);
    agent.signing(es::TokenSpec("com.example.agent"), es::TokenSpec("TEAM1", true), true);
    agent.cdhashBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    agent.session(70, "/dev/pts/4");
    // What the guards' own-program check reads of the executable: owner, mode and link count.
    agent.executable.stat.st_uid = 0;
    agent.executable.stat.st_mode = S_IFREG | 0755;
    agent.executable.stat.st_nlink = 1;
    const std::vector<es::MessageSpec> specs = {
        es::msg::renameToNew(agent, "/a/b", "/c", "d"),
        es::msg::exec(agent, agent, {"agent", "--run"}, es::FileSpec("/s.sh")),
        es::msg::authCopyfile(agent, "/s", es::FileSpec("/t"), "/d", "n"),
        es::msg::close(agent, "/f", true),
    };
    for (const auto& spec : specs) {
        const std::string frame = es::encodeChannelFrame(es::messageSpecToJson(spec));
        es::ChannelFrameBuffer buffer;
        // Byte by byte: a frame is returned only when whole.
        std::optional<std::string> body;
        for (std::size_t i = 0; i < frame.size(); ++i) {
            EXPECT_FALSE(body) << i;
            buffer.append(frame.data() + i, 1);
            body = buffer.next();
        }
        ASSERT_TRUE(body);
        auto parsed = es::messageSpecFromJson(*json::parse(*body));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->type, spec.type);
        EXPECT_EQ(parsed->targetPaths(), spec.targetPaths());
        EXPECT_EQ(parsed->process.token, spec.process.token);
        EXPECT_EQ(parsed->process.parentToken, spec.process.parentToken);
        EXPECT_EQ(parsed->process.signingId, spec.process.signingId);
        EXPECT_EQ(parsed->process.teamId, spec.process.teamId);
        EXPECT_EQ(parsed->process.cdhash, spec.process.cdhash);
        EXPECT_EQ(parsed->process.tty->path, spec.process.tty->path);
        EXPECT_EQ(parsed->process.executable.stat.st_uid, 0u);
        EXPECT_EQ(parsed->process.executable.stat.st_mode, static_cast<mode_t>(S_IFREG | 0755));
        EXPECT_EQ(parsed->process.executable.stat.st_nlink, 1u);
        EXPECT_EQ(parsed->args, spec.args);
        EXPECT_EQ(parsed->modified, spec.modified);
    }
    // Zero and oversized lengths break the stream for good.
    for (std::uint32_t n : {0u, static_cast<std::uint32_t>(es::kMaxChannelFrame + 1)}) {
        es::ChannelFrameBuffer buffer;
        const unsigned char len[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                      static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        buffer.append(len, 4);
        EXPECT_FALSE(buffer.next());
        EXPECT_TRUE(buffer.broken());
        const std::string good = es::encodeChannelFrame(Json{{"op", "bye"}});
        buffer.append(good.data(), good.size());
        EXPECT_FALSE(buffer.next());
    }
}

TEST(KernelChannelCodec, UnsignedFieldsRefuseWhatTheyCannotHold) {
    // Cast in, a negative inode became a number past what the reader takes back; every field
    // of a kernel type refuses a value that type cannot hold, naming the field.
    struct Row {
        const char* name;
        std::string message;
        const char* error;
    } rows[] = {
        {"negative inode", R"({"type":"NOTIFY_RENAME","process":{"pid":1},"file_a":"/a","file_b":{"path":"/d","ino":-5}})",
         "\"ino\" is negative"},
        {"negative device", R"({"type":"NOTIFY_UNLINK","process":{"pid":1},"file_a":{"path":"/a","dev":-1}})",
         "\"dev\" is negative"},
        {"mode past 32 bits", R"({"type":"NOTIFY_UNLINK","process":{"pid":1},"file_a":{"path":"/a","mode":4294967296}})",
         "\"mode\" is out of range"},
        {"negative uid", R"({"type":"NOTIFY_EXIT","process":{"pid":1,"euid":-2}})", "\"euid\" is negative"},
        {"negative pid version", R"({"type":"NOTIFY_EXIT","process":{"pid":1,"pid_version":-1}})",
         "\"pid_version\" is negative"},
        {"negative message version", R"({"type":"NOTIFY_EXIT","process":{"pid":1},"version":-7})",
         "\"version\" is negative"},
    };
    for (const auto& r : rows) {
        std::string error;
        EXPECT_FALSE(es::messageSpecFromJson(*json::parse(r.message), &error)) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
    // Signed fields keep their negative values, and the largest inode survives the round trip.
    auto fine = es::messageSpecFromJson(*json::parse(
        R"({"type":"NOTIFY_RENAME","process":{"pid":1,"ppid":-1},"file_a":{"path":"/a","size":-3,"mtime":-60},"file_b":{"path":"/d","ino":9223372036854775807}})"));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->process.ppid, -1);
    EXPECT_EQ(fine->fileA->stat.st_size, -3);
    EXPECT_EQ(fine->fileA->stat.st_mtim.tv_sec, -60);
    auto again = es::messageSpecFromJson(es::messageSpecToJson(*fine));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fileB->stat.st_ino, 9223372036854775807ull);
}

TEST(KernelChannelCodec, UnknownKeysAreRefusedByName) {
    const Json process = {{"pid", 10}, {"executable", "/bin/sh"}};
    struct Row {
        const char* name;
        Json message;
        std::string error;
    } rows[] = {
        {"fork child not under subject", {{"type", "NOTIFY_FORK"}, {"process", process}, {"child", process}},
         "unknown key \"child\" in a message"},
        {"process member misspelt", {{"type", "NOTIFY_EXIT"}, {"process", {{"pid", 10}, {"uid", 501}}}},
         "unknown key \"uid\" in a process"},
        {"file member misspelt",
         {{"type", "NOTIFY_OPEN"}, {"process", process}, {"file_a", {{"path", "/f"}, {"links", 1}}}},
         "unknown key \"links\" in a file"},
        {"live process with more members", {{"type", "NOTIFY_EXIT"}, {"process", {{"live_pid", 1}, {"euid", 0}}}},
         "unknown key \"euid\" in a live process"},
        {"string object member misspelt",
         {{"type", "NOTIFY_EXIT"}, {"process", {{"pid", 10}, {"signing_id", {{"text", "x"}}}}}},
         "bad \"signing_id\""},
    };
    for (const auto& r : rows) {
        std::string error;
        EXPECT_FALSE(es::messageSpecFromJson(r.message, &error)) << r.name;
        EXPECT_EQ(error, r.error) << r.name;
    }
    // Every member the writer emits is one the reader knows.
    auto full = es::ProcessSpec::make(10, 2).exe("/bin/sh");
    full.session(9, "/dev/pts/1");
    std::string error;
    EXPECT_TRUE(es::messageSpecFromJson(es::messageSpecToJson(es::msg::fork(full, full)), &error)) << error;
}

TEST(KernelChannel, ReplaysTheSampleAgentSession) {
    TempDir dir;
    const std::string sock = (dir.path() / "es.sock").string();
    es::setKernelChannelPath(sock);
    KernelProcess kernel({"--socket", sock, "--script", std::string(VELKO_SIM_KERNEL_SESSIONS) + "/agent-session.jsonl"});
    ASSERT_EQ(kernel.next().value("listening", ""), sock);

    std::mutex mu;
    std::vector<std::string> seen;
    es::es_client_t* client = nullptr;
    ASSERT_EQ(es::es_new_client(
                  &client,
                  [&](es::es_client_t* c, const es::es_message_t* m) {
                      {
                          std::lock_guard lock(mu);
                          seen.emplace_back(es::es_event_type_name(m->event_type));
                      }
                      if (m->event_type == es::ES_EVENT_TYPE_AUTH_OPEN) {
                          const auto path = m->event.open.file->path.view();
                          es::es_respond_flags_result(c, m, path.find("/.ssh/") != std::string_view::npos ? 0 : ~0u,
                                                      false);
                      } else if (m->event_type == es::ES_EVENT_TYPE_AUTH_EXEC) {
                          bool force = false;
                          for (std::uint32_t i = 0; i < es::es_exec_arg_count(&m->event.exec); ++i) {
                              force = force || es::es_exec_arg(&m->event.exec, i).view() == "--force";
                          }
                          es::es_respond_auth_result(c, m, force ? es::ES_AUTH_RESULT_DENY : es::ES_AUTH_RESULT_ALLOW,
                                                     false);
                      }
                  }),
              es::ES_NEW_CLIENT_RESULT_SUCCESS);
    const std::vector<es::es_event_type_t> events = {
        es::ES_EVENT_TYPE_NOTIFY_EXEC,   es::ES_EVENT_TYPE_NOTIFY_FORK,   es::ES_EVENT_TYPE_NOTIFY_EXIT,
        es::ES_EVENT_TYPE_NOTIFY_OPEN,   es::ES_EVENT_TYPE_NOTIFY_WRITE,  es::ES_EVENT_TYPE_NOTIFY_CLOSE,
        es::ES_EVENT_TYPE_NOTIFY_RENAME, es::ES_EVENT_TYPE_NOTIFY_UNLINK, es::ES_EVENT_TYPE_NOTIFY_CREATE,
        es::ES_EVENT_TYPE_AUTH_OPEN,     es::ES_EVENT_TYPE_AUTH_EXEC};
    ASSERT_EQ(es::es_subscribe(client, events.data(), static_cast<std::uint32_t>(events.size())), es::ES_RETURN_SUCCESS);

    std::vector<Json> lines;
    for (Json line = kernel.next(); !line.is_null() && !line.contains("summary"); line = kernel.next()) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 15u);
    std::map<std::string, Json> byLabel;
    for (const auto& l : lines) {
        if (l.contains("label")) byLabel[l["label"]] = l;
    }
    EXPECT_EQ(byLabel["agent asks to read a key"]["allowed"], false);
    EXPECT_EQ(byLabel["agent asks to read a key"]["flags"], 0);
    EXPECT_EQ(byLabel["the child asks to run git"]["allowed"], false);
    EXPECT_EQ(byLabel["the child asks to run git"]["answered_in_time"], true);
    EXPECT_EQ(byLabel["agent renames it"]["clients"][0]["fate"], "delivered");
    EXPECT_EQ(lines.back()["clients"][0]["subscriptions"].size(), events.size());
    es::es_delete_client(client);
    EXPECT_EQ(kernel.finish().second, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"NOTIFY_EXEC", "NOTIFY_OPEN", "NOTIFY_WRITE", "NOTIFY_CLOSE",
                                              "NOTIFY_CREATE", "NOTIFY_RENAME", "NOTIFY_UNLINK", "AUTH_OPEN",
                                              "NOTIFY_FORK", "AUTH_EXEC", "NOTIFY_EXEC", "NOTIFY_EXIT", "NOTIFY_EXIT"}));
    es::setKernelChannelPath(es::kDefaultKernelChannelPath);
}
