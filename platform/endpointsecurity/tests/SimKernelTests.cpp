// The simulated kernel's semantics: clients, delivery, muting, inversion, read-back and answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Client.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/EndpointSecurity.hpp"
#include "velko/platform/EsSimulation.hpp"

using namespace velko::platform::es;
using velko::platform::clock::ManualClock;

namespace {

// A client that records what it was given and answers with a configurable function.
struct TestClient {
    es_client_t* client = nullptr;
    std::mutex mu;
    std::vector<std::string> seen;  // type names, in delivery order
    std::function<void(es_client_t*, const es_message_t*)> onMessage;

    explicit TestClient(std::vector<es_event_type_t> events) {
        EXPECT_EQ(es_new_client(&client,
                                [this](es_client_t* c, const es_message_t* m) {
                                    {
                                        std::lock_guard lock(mu);
                                        seen.emplace_back(es_event_type_name(m->event_type));
                                    }
                                    if (onMessage) onMessage(c, m);
                                }),
                  ES_NEW_CLIENT_RESULT_SUCCESS);
        if (client && !events.empty()) {
            EXPECT_EQ(es_subscribe(client, events.data(), static_cast<std::uint32_t>(events.size())),
                      ES_RETURN_SUCCESS);
        }
    }
    ~TestClient() {
        if (client) es_delete_client(client);
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return seen.size();
    }
};

ProcessSpec agent() { return ProcessSpec::make(4242, 9).exe("/usr/local/bin/node").uid(501, 20).parent(4000, 3); }

const std::vector<es_event_type_t> kNotifyAll = {
    ES_EVENT_TYPE_NOTIFY_EXEC,  ES_EVENT_TYPE_NOTIFY_FORK,  ES_EVENT_TYPE_NOTIFY_EXIT,
    ES_EVENT_TYPE_NOTIFY_OPEN,  ES_EVENT_TYPE_NOTIFY_WRITE, ES_EVENT_TYPE_NOTIFY_CLOSE,
    ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK, ES_EVENT_TYPE_NOTIFY_CREATE,
};

const std::vector<es_event_type_t> kAuthFile = {
    ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_TRUNCATE, ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_AUTH_RENAME,
    ES_EVENT_TYPE_AUTH_LINK, ES_EVENT_TYPE_AUTH_CLONE,    ES_EVENT_TYPE_AUTH_COPYFILE,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clients

TEST(SimClients, SubscriptionDecidesDelivery) {
    SimKernel kernel;
    TestClient c({});
    ASSERT_NE(c.client, nullptr);
    // Nothing before a subscription.
    auto d = kernel.deliver(msg::open(agent(), "/tmp/a", 1));
    ASSERT_EQ(d.clients.size(), 1u);
    EXPECT_EQ(d.clients[0].fate, HandledReport::Fate::notSubscribed);

    es_event_type_t open = ES_EVENT_TYPE_NOTIFY_OPEN;
    ASSERT_EQ(es_subscribe(c.client, &open, 1), ES_RETURN_SUCCESS);
    EXPECT_TRUE(kernel.deliver(msg::open(agent(), "/tmp/a", 1)).clients[0].delivered());
    EXPECT_FALSE(kernel.deliver(msg::write(agent(), "/tmp/a")).clients[0].delivered());
    EXPECT_EQ(kernel.subscribersOf(ES_EVENT_TYPE_NOTIFY_OPEN).size(), 1u);

    ASSERT_EQ(es_unsubscribe_all(c.client), ES_RETURN_SUCCESS);
    EXPECT_FALSE(kernel.deliver(msg::open(agent(), "/tmp/a", 1)).clients[0].delivered());
    EXPECT_EQ(c.count(), 1u);

    es_event_type_t bogus = static_cast<es_event_type_t>(ES_EVENT_TYPE_LAST);
    EXPECT_EQ(es_subscribe(c.client, &bogus, 1), ES_RETURN_ERROR);
    EXPECT_EQ(es_subscribe(c.client, &open, 0), ES_RETURN_ERROR);
    EXPECT_EQ(es_subscribe(c.client, nullptr, 1), ES_RETURN_ERROR);
    EXPECT_EQ(es_subscribe(nullptr, &open, 1), ES_RETURN_ERROR);
}

TEST(SimClients, DeletedClientGetsNothingAndIsReported) {
    SimKernel kernel;
    auto* c = new TestClient(kNotifyAll);
    const auto id = kernel.liveClients().at(0).id;
    EXPECT_EQ(es_delete_client(c->client), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_delete_client(c->client), ES_RETURN_ERROR);  // unknown now
    c->client = nullptr;
    auto d = kernel.deliver(msg::open(agent(), "/tmp/a", 1));
    EXPECT_TRUE(d.clients.empty());
    ASSERT_EQ(kernel.clients().size(), 1u);
    EXPECT_EQ(kernel.clients()[0].id, id);
    EXPECT_TRUE(kernel.clients()[0].deleted);
    EXPECT_TRUE(kernel.liveClients().empty());
    EXPECT_EQ(c->count(), 0u);
    delete c;
}

TEST(SimClients, RefusalInjectionUsesTheFrameworkCodes) {
    SimKernel kernel;
    es_handler_block_t handler = [](es_client_t*, const es_message_t*) {};
    es_client_t* client = reinterpret_cast<es_client_t*>(0x1);
    struct Row {
        es_new_client_result_t code;
    } rows[] = {{ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS}, {ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED},
                {ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED},     {ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED},
                {ES_NEW_CLIENT_RESULT_ERR_INTERNAL}};
    for (auto r : rows) {
        kernel.refuseNewClients(r.code, 1);
        EXPECT_EQ(es_new_client(&client, handler), r.code);
        EXPECT_EQ(client, nullptr);
        ASSERT_EQ(es_new_client(&client, handler), ES_NEW_CLIENT_RESULT_SUCCESS);  // only once
        EXPECT_NE(client, nullptr);
        es_delete_client(client);
    }
    kernel.refuseNewClients(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(es_new_client(&client, handler), ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    kernel.acceptNewClients();
    ASSERT_EQ(es_new_client(&client, handler), ES_NEW_CLIENT_RESULT_SUCCESS);
    es_delete_client(client);

    EXPECT_EQ(es_new_client(nullptr, handler), ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(es_new_client(&client, nullptr), ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT);
}

TEST(SimClients, SubscribingToAKindTheKernelCannotDeliverFails) {
    SimKernel kernel;
    EXPECT_TRUE(kernel.canDeliver(ES_EVENT_TYPE_AUTH_UNLINK));
    EXPECT_FALSE(kernel.canDeliver(ES_EVENT_TYPE_LAST));
    EventSet some;
    some.set().reset(ES_EVENT_TYPE_AUTH_UNLINK);
    kernel.setDeliverable(some);
    EXPECT_FALSE(kernel.canDeliver(ES_EVENT_TYPE_AUTH_UNLINK));
    EXPECT_FALSE(processEsApi().canDeliver(ES_EVENT_TYPE_AUTH_UNLINK));  // the process's kernel is this one
    EXPECT_TRUE(processEsApi().canDeliver(ES_EVENT_TYPE_AUTH_OPEN));

    es_client_t* client = nullptr;
    ASSERT_EQ(es_new_client(&client, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t mixed[] = {ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_UNLINK};
    EXPECT_EQ(es_subscribe(client, mixed, 2), ES_RETURN_ERROR);
    EXPECT_TRUE(kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).empty());  // nothing of it was subscribed
    EXPECT_EQ(es_subscribe(client, mixed, 1), ES_RETURN_SUCCESS);
    EXPECT_EQ(kernel.subscribersOf(ES_EVENT_TYPE_AUTH_OPEN).size(), 1u);
    es_delete_client(client);
}

TEST(SimClients, WithoutAKernelClientsAreRefused) {
    setKernelChannelPath("/nonexistent/velko-es.sock");
    es_client_t* client = nullptr;
    EXPECT_EQ(es_new_client(&client, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    EXPECT_EQ(client, nullptr);
    setKernelChannelPath(kDefaultKernelChannelPath);
}

TEST(SimClients, OnlyOneKernelAtATime) {
    SimKernel kernel;
    EXPECT_THROW(SimKernel second, std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Delivery

TEST(SimDelivery, OneAtATimeInOrderOnTheClientsOwnThread) {
    SimKernel kernel;
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::mutex mu;
    std::vector<pid_t> order;
    std::set<std::thread::id> threads;
    TestClient c({ES_EVENT_TYPE_NOTIFY_OPEN});
    c.onMessage = [&](es_client_t*, const es_message_t* m) {
        int now = ++inside;
        int prev = maxInside.load();
        while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::yield();
        {
            std::lock_guard lock(mu);
            order.push_back(audit_token_to_pid(m->process->audit_token));
            threads.insert(std::this_thread::get_id());
        }
        --inside;
    };
    constexpr int n = 300;
    for (int i = 1; i <= n; ++i) kernel.post(msg::open(ProcessSpec::make(i, 1), "/tmp/x", 1));
    ASSERT_TRUE(kernel.waitIdle());
    EXPECT_EQ(maxInside.load(), 1);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(order[i], i + 1);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(kernel.history().size(), static_cast<std::size_t>(n));
}

TEST(SimDelivery, MessageIsValidOnlyDuringTheHandler) {
    SimKernel kernel;
    const es_message_t* kept = nullptr;
    const char* keptPath = nullptr;
    std::size_t keptLen = 0;
    std::string seenInside;
    TestClient c({ES_EVENT_TYPE_AUTH_OPEN});
    c.onMessage = [&](es_client_t*, const es_message_t* m) {
        kept = m;
        keptPath = m->event.open.file->path.data;
        keptLen = m->event.open.file->path.length;
        seenInside.assign(keptPath, keptLen);
    };
    auto d = kernel.deliver(msg::authOpen(agent(), "/Users/u/secret.txt", 1));
    EXPECT_EQ(seenInside, "/Users/u/secret.txt");
    // After the handler the bytes are gone and the message no longer identifies anything.
    EXPECT_NE(std::string(keptPath, keptLen), "/Users/u/secret.txt");
    EXPECT_NE(kept->event_type, ES_EVENT_TYPE_AUTH_OPEN);
    EXPECT_EQ(es_respond_flags_result(c.client, kept, 0, false), ES_RESPOND_RESULT_NOT_FOUND);
    // The handler left it unanswered: the kernel allowed it and noted the miss.
    EXPECT_TRUE(d.allowed());
    EXPECT_FALSE(d.answeredInTime());
    EXPECT_FALSE(kernel.everyAuthorisationAnsweredInTime());
}

TEST(SimDelivery, EveryClientGetsItsOwnCopyAndDenyWins) {
    SimKernel kernel;
    TestClient allow({ES_EVENT_TYPE_AUTH_UNLINK});
    TestClient deny({ES_EVENT_TYPE_AUTH_UNLINK});
    TestClient other({ES_EVENT_TYPE_NOTIFY_OPEN});
    std::set<const void*> copies;
    std::mutex mu;
    allow.onMessage = [&](es_client_t* cl, const es_message_t* m) {
        { std::lock_guard l(mu); copies.insert(m); }
        EXPECT_EQ(es_respond_auth_result(cl, m, ES_AUTH_RESULT_ALLOW, false), ES_RESPOND_RESULT_SUCCESS);
    };
    deny.onMessage = [&](es_client_t* cl, const es_message_t* m) {
        { std::lock_guard l(mu); copies.insert(m); }
        EXPECT_EQ(es_respond_auth_result(cl, m, ES_AUTH_RESULT_DENY, false), ES_RESPOND_RESULT_SUCCESS);
    };
    auto d = kernel.deliver(msg::authUnlink(agent(), "/Users/u/p/main.c"));
    EXPECT_EQ(d.deliveredCount(), 2u);
    EXPECT_EQ(copies.size(), 2u);
    EXPECT_FALSE(d.allowed());
    EXPECT_TRUE(d.answeredInTime());
    EXPECT_TRUE(d.forClient(kernel.liveClients()[0].id)->allowed());
    EXPECT_FALSE(d.forClient(kernel.liveClients()[1].id)->allowed());
    EXPECT_EQ(d.forClient(kernel.liveClients()[2].id)->fate, HandledReport::Fate::notSubscribed);
}

TEST(SimDelivery, ClientMayDeleteItselfFromItsHandler) {
    SimKernel kernel;
    es_client_t* client = nullptr;
    std::atomic<int> calls{0};
    ASSERT_EQ(es_new_client(&client,
                            [&](es_client_t* c, const es_message_t*) {
                                ++calls;
                                EXPECT_EQ(es_delete_client(c), ES_RETURN_SUCCESS);
                            }),
              ES_NEW_CLIENT_RESULT_SUCCESS);
    es_event_type_t t = ES_EVENT_TYPE_NOTIFY_EXIT;
    es_subscribe(client, &t, 1);
    EXPECT_TRUE(kernel.deliver(msg::exit(agent())).clients[0].delivered());
    EXPECT_TRUE(kernel.deliver(msg::exit(agent())).clients.empty());
    EXPECT_EQ(calls.load(), 1);
}

TEST(SimDelivery, SequenceNumbersCountWhatTheClientWasGiven) {
    SimKernel kernel;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seqs;
    TestClient c({ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_EXIT});
    c.onMessage = [&](es_client_t*, const es_message_t* m) { seqs.emplace_back(m->seq_num, m->global_seq_num); };
    audit_token_t muted = ProcessSpec::make(5, 5).token;
    es_mute_process(c.client, &muted);
    kernel.deliver(msg::open(agent(), "/a", 1));
    kernel.deliver(msg::write(agent(), "/a"));               // not subscribed: not counted
    kernel.deliver(msg::open(ProcessSpec::make(5, 5), "/a", 1));  // muted: not counted
    kernel.deliver(msg::exit(agent()));
    kernel.deliver(msg::open(agent(), "/b", 1));
    EXPECT_EQ(seqs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 1}, {1, 2}}));
}

TEST(SimDelivery, ExecArgumentsAndAbsentTokens) {
    SimKernel kernel;
    std::vector<std::string> args;
    std::uint32_t count = 0;
    bool signingAbsentData = false;
    std::size_t signingLength = 0;
    TestClient c({ES_EVENT_TYPE_NOTIFY_EXEC});
    c.onMessage = [&](es_client_t*, const es_message_t* m) {
        count = es_exec_arg_count(&m->event.exec);
        for (std::uint32_t i = 0; i < count; ++i) args.emplace_back(es_exec_arg(&m->event.exec, i).view());
        EXPECT_EQ(es_exec_arg(&m->event.exec, count).length, 0u);
        EXPECT_EQ(es_exec_arg(&m->event.exec, count).data, nullptr);
        signingAbsentData = m->event.exec.target->signing_id.data == nullptr;
        signingLength = m->event.exec.target->signing_id.length;
    };
    auto target = agent();
    target.signing(TokenSpec("com.x", true), TokenSpec(""));
    kernel.deliver(msg::exec(agent(), target, {"node", "", "cli.js"}));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(args, (std::vector<std::string>{"node", "", "cli.js"}));
    EXPECT_TRUE(signingAbsentData);
    EXPECT_EQ(signingLength, 5u);
    EXPECT_EQ(es_exec_arg_count(nullptr), 0u);
}

// ---------------------------------------------------------------------------------------------
// Muting

TEST(SimMuting, ProcessMutesByPidAndVersionAndPerEvent) {
    SimKernel kernel;
    TestClient c(kNotifyAll);
    auto a = agent();
    audit_token_t token = a.token;
    es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
    ASSERT_EQ(es_mute_process_events(c.client, &token, &exec, 1), ES_RETURN_SUCCESS);
    EXPECT_FALSE(kernel.deliver(msg::exec(a, a, {"x"})).clients[0].delivered());
    EXPECT_TRUE(kernel.deliver(msg::open(a, "/tmp/f", 1)).clients[0].delivered());

    ASSERT_EQ(es_mute_process(c.client, &token), ES_RETURN_SUCCESS);
    auto d = kernel.deliver(msg::open(a, "/tmp/f", 1));
    EXPECT_EQ(d.clients[0].fate, HandledReport::Fate::muted);
    // The same pid in another image, and another pid, are not muted.
    EXPECT_TRUE(kernel.deliver(msg::open(ProcessSpec::make(4242, 10), "/tmp/f", 1)).clients[0].delivered());
    EXPECT_TRUE(kernel.deliver(msg::open(ProcessSpec::make(4243, 9), "/tmp/f", 1)).clients[0].delivered());
    EXPECT_EQ(kernel.liveClients()[0].mutedDrops, 2u);

    ASSERT_EQ(es_unmute_process(c.client, &token), ES_RETURN_SUCCESS);
    EXPECT_TRUE(kernel.deliver(msg::open(a, "/tmp/f", 1)).clients[0].delivered());

    // Inverted process muting: only muted processes are delivered.
    es_mute_process(c.client, &token);
    ASSERT_EQ(es_invert_muting(c.client, ES_MUTE_INVERSION_TYPE_PROCESS), ES_RETURN_SUCCESS);
    EXPECT_TRUE(kernel.deliver(msg::open(a, "/tmp/f", 1)).clients[0].delivered());
    EXPECT_FALSE(kernel.deliver(msg::open(ProcessSpec::make(7, 7), "/tmp/f", 1)).clients[0].delivered());

    es_event_type_t bogus = static_cast<es_event_type_t>(200);
    EXPECT_EQ(es_mute_process_events(c.client, &token, &bogus, 1), ES_RETURN_ERROR);
    EXPECT_EQ(es_mute_process(c.client, nullptr), ES_RETURN_ERROR);
}

TEST(SimMuting, OwnAuditTokenMutesMessagesAboutThisProcess) {
    SimKernel kernel;
    TestClient c({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_OPEN});
    audit_token_t self;
    ASSERT_TRUE(taskAuditToken(&self));
    EXPECT_EQ(audit_token_to_pid(self), ::getpid());
    EXPECT_EQ(audit_token_to_euid(self), ::geteuid());
    // The pid version is the start time in ticks, field 22 of /proc/self/stat.
    FILE* p = ::popen(("sed 's/.*) //' /proc/" + std::to_string(::getpid()) + "/stat | awk '{print $20}'").c_str(), "r");
    unsigned long long ticks = 0;
    ASSERT_EQ(std::fscanf(p, "%llu", &ticks), 1);
    ::pclose(p);
    EXPECT_EQ(self.val[7], static_cast<std::uint32_t>(ticks == 0 ? 1 : ticks));

    es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
    es_mute_process_events(c.client, &self, &exec, 1);
    auto me = ProcessSpec::self();
    EXPECT_EQ(me.token, self);
    EXPECT_FALSE(kernel.deliver(msg::exec(me, me, {"self"})).clients[0].delivered());
    EXPECT_TRUE(kernel.deliver(msg::open(me, "/tmp/x", 1)).clients[0].delivered());
}

TEST(SimMuting, PathMuteTable) {
    struct Row {
        const char* name;
        es_mute_path_type_t type;
        const char* path;
        es_event_type_t mutedFor;
        MessageSpec message;
        bool delivered;
    };
    auto git = ProcessSpec::make(50, 5).exe("/usr/bin/git");
    auto node = agent();
    const Row rows[] = {
        {"target prefix covers file", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/usr/lib/", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::open(node, "/usr/lib/libc.so", 1), false},
        {"target prefix is bytewise", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/usr/lib/", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::open(node, "/usr/libexec/x", 1), true},
        {"target prefix for another event", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/usr/lib/", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::write(node, "/usr/lib/libc.so"), true},
        {"target literal exact", ES_MUTE_PATH_TYPE_TARGET_LITERAL, "/etc/hosts", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::open(node, "/etc/hosts", 1), false},
        {"target literal not a prefix", ES_MUTE_PATH_TYPE_TARGET_LITERAL, "/etc/hosts", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::open(node, "/etc/hosts.allow", 1), true},
        {"executable prefix", ES_MUTE_PATH_TYPE_PREFIX, "/usr/bin/", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::open(git, "/Users/u/p/a.c", 1), false},
        {"executable prefix other process", ES_MUTE_PATH_TYPE_PREFIX, "/usr/bin/", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::open(node, "/Users/u/p/a.c", 1), true},
        {"executable literal", ES_MUTE_PATH_TYPE_LITERAL, "/usr/bin/git", ES_EVENT_TYPE_NOTIFY_OPEN,
         msg::open(git, "/x", 1), false},
        {"executable path is not a target", ES_MUTE_PATH_TYPE_TARGET_LITERAL, "/usr/bin/git",
         ES_EVENT_TYPE_NOTIFY_OPEN, msg::open(git, "/x", 1), true},
        {"rename: only the source muted", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_NOTIFY_RENAME,
         msg::renameToNew(node, "/tmp/a", "/Users/u/p", "a"), true},
        {"rename: both muted", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_NOTIFY_RENAME,
         msg::renameToNew(node, "/tmp/a", "/tmp/b", "a"), false},
        {"rename to existing: both muted", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_NOTIFY_RENAME,
         msg::renameToExisting(node, "/tmp/a", "/tmp/b"), false},
        {"create: new path and its directory muted", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/",
         ES_EVENT_TYPE_NOTIFY_CREATE, msg::createNew(node, "/tmp/d", "f"), false},
        {"create: only the new path muted", ES_MUTE_PATH_TYPE_TARGET_LITERAL, "/tmp/d/f",
         ES_EVENT_TYPE_NOTIFY_CREATE, msg::createNew(node, "/tmp/d", "f"), true},
        {"create existing", ES_MUTE_PATH_TYPE_TARGET_LITERAL, "/tmp/d/f", ES_EVENT_TYPE_NOTIFY_CREATE,
         msg::createExisting(node, "/tmp/d/f"), false},
        {"exec: image muted, script not", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/usr/bin/", ES_EVENT_TYPE_NOTIFY_EXEC,
         msg::exec(node, git, {"python3", "s.py"}, FileSpec("/Users/u/s.py")), true},
        {"exec: image muted, no script", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/usr/bin/", ES_EVENT_TYPE_NOTIFY_EXEC,
         msg::exec(node, git, {"git"}), false},
        {"fork has no target", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/", ES_EVENT_TYPE_NOTIFY_FORK,
         msg::fork(node, ProcessSpec::make(99, 1)), true},
        {"unlink", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_NOTIFY_UNLINK,
         msg::unlink(node, "/tmp/x"), false},
        {"close", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_NOTIFY_CLOSE,
         msg::close(node, "/tmp/x", true), false},
        {"auth link: target joined", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_AUTH_LINK,
         msg::authLink(node, "/tmp/a", "/tmp/", "b"), false},
        {"auth clone: target outside", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_AUTH_CLONE,
         msg::authClone(node, "/tmp/a", "/var", "b"), true},
        {"auth copyfile to existing", ES_MUTE_PATH_TYPE_TARGET_PREFIX, "/tmp/", ES_EVENT_TYPE_AUTH_COPYFILE,
         msg::authCopyfile(node, "/tmp/a", FileSpec("/tmp/b"), "/var", "b"), false},
        {"auth truncate", ES_MUTE_PATH_TYPE_TARGET_LITERAL, "/tmp/a", ES_EVENT_TYPE_AUTH_TRUNCATE,
         msg::authTruncate(node, "/tmp/a"), false},
    };
    for (const auto& r : rows) {
        SimKernel kernel;
        TestClient c({r.message.type});
        es_event_type_t e = r.mutedFor;
        ASSERT_EQ(es_mute_path_events(c.client, r.path, r.type, &e, 1), ES_RETURN_SUCCESS) << r.name;
        auto d = kernel.deliver(r.message);
        EXPECT_EQ(d.clients[0].delivered(), r.delivered) << r.name;
    }
}

TEST(SimMuting, TargetPathsOfEachEventKind) {
    auto p = agent();
    struct Row {
        MessageSpec message;
        std::vector<std::string> targets;
    } rows[] = {
        {msg::open(p, "/a/b", 1), {"/a/b"}},
        {msg::renameToNew(p, "/s/x", "/d", "y"), {"/s/x", "/d/y"}},
        {msg::renameToNew(p, "/s/x", "/d/", "y"), {"/s/x", "/d/y"}},
        {msg::renameToExisting(p, "/s/x", "/d/y"), {"/s/x", "/d/y"}},
        {msg::createNew(p, "/d", "n"), {"/d", "/d/n"}},
        {msg::createExisting(p, "/d/n"), {"/d/n"}},
        {msg::exec(p, ProcessSpec::make(1, 1).exe("/bin/sh"), {"sh"}, FileSpec("/x.sh")), {"/bin/sh", "/x.sh"}},
        {msg::authCopyfile(p, "/s", std::nullopt, "/d", "n"), {"/s", "/d/n"}},
        {msg::exit(p), {}},
    };
    for (const auto& r : rows) EXPECT_EQ(r.message.targetPaths(), r.targets) << es_event_type_name(r.message.type);
}

TEST(SimMuting, InvertedTargetMutingDeliversOnlySelectedPaths) {
    SimKernel kernel;
    TestClient c(kAuthFile);
    c.onMessage = [](es_client_t* cl, const es_message_t* m) {
        if (m->event_type == ES_EVENT_TYPE_AUTH_OPEN) {
            es_respond_flags_result(cl, m, 0xFFFFFFFF, false);
        } else {
            es_respond_auth_result(cl, m, ES_AUTH_RESULT_ALLOW, false);
        }
    };
    es_event_type_t events[] = {ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_RENAME};
    ASSERT_EQ(es_unmute_all_target_paths(c.client), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_muting_inverted(c.client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_MUTE_NOT_INVERTED);
    ASSERT_EQ(es_invert_muting(c.client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_muting_inverted(c.client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_MUTE_INVERTED);
    EXPECT_EQ(es_muting_inverted(c.client, ES_MUTE_INVERSION_TYPE_PATH), ES_MUTE_NOT_INVERTED);
    es_mute_path_events(c.client, "/Users/u/.ssh/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, events, 2);
    es_mute_path_events(c.client, "/Users/u/.env", ES_MUTE_PATH_TYPE_TARGET_LITERAL, events, 2);

    struct Row {
        const char* name;
        MessageSpec message;
        bool delivered;
    } rows[] = {
        {"selected prefix", msg::authOpen(agent(), "/Users/u/.ssh/id_rsa", 1), true},
        {"selected literal", msg::authOpen(agent(), "/Users/u/.env", 1), true},
        {"literal is not a prefix", msg::authOpen(agent(), "/Users/u/.env.local", 1), false},
        {"outside", msg::authOpen(agent(), "/Users/u/p/a.c", 1), false},
        {"rename into a selected path", msg::authRenameToNew(agent(), "/tmp/k", "/Users/u/.ssh", "id_rsa"), true},
        {"rename out of a selected path", msg::authRenameToExisting(agent(), "/Users/u/.env", "/tmp/e"), true},
        {"rename elsewhere", msg::authRenameToExisting(agent(), "/tmp/a", "/tmp/b"), false},
        {"event not in the entry", msg::authUnlink(agent(), "/Users/u/.ssh/id_rsa"), false},
    };
    for (const auto& r : rows) EXPECT_EQ(kernel.deliver(r.message).clients[0].delivered(), r.delivered) << r.name;

    // Toggling again restores normal muting: the entries mute instead of select.
    ASSERT_EQ(es_invert_muting(c.client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_muting_inverted(c.client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_MUTE_NOT_INVERTED);
    EXPECT_FALSE(kernel.deliver(msg::authOpen(agent(), "/Users/u/.ssh/id_rsa", 1)).clients[0].delivered());
    EXPECT_TRUE(kernel.deliver(msg::authOpen(agent(), "/Users/u/p/a.c", 1)).clients[0].delivered());
    EXPECT_TRUE(kernel.everyAuthorisationAnsweredInTime());
}

TEST(SimMuting, UnmuteAndReadBack) {
    SimKernel kernel;
    TestClient c(kNotifyAll);
    es_event_type_t six[] = {ES_EVENT_TYPE_NOTIFY_OPEN,   ES_EVENT_TYPE_NOTIFY_WRITE,  ES_EVENT_TYPE_NOTIFY_CLOSE,
                             ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK};
    es_event_type_t open = ES_EVENT_TYPE_NOTIFY_OPEN;
    es_event_type_t authOpen = ES_EVENT_TYPE_AUTH_OPEN;
    ASSERT_EQ(es_mute_path_events(c.client, "/usr/lib/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, six, 6), ES_RETURN_SUCCESS);
    ASSERT_EQ(es_mute_path_events(c.client, "/usr/bin/git", ES_MUTE_PATH_TYPE_LITERAL, &open, 1), ES_RETURN_SUCCESS);
    ASSERT_EQ(es_mute_path_events(c.client, "/opt/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, &authOpen, 1), ES_RETURN_SUCCESS);
    ASSERT_EQ(es_mute_path_events(c.client, "/usr/lib/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, &authOpen, 1),
              ES_RETURN_SUCCESS);  // adds to the entry

    auto readBack = [&] {
        std::vector<std::tuple<es_mute_path_type_t, std::string, std::vector<es_event_type_t>>> out;
        es_muted_paths_t* paths = nullptr;
        EXPECT_EQ(es_muted_paths_events(c.client, &paths), ES_RETURN_SUCCESS);
        for (std::size_t i = 0; paths && i < paths->count; ++i) {
            const auto& p = paths->paths[i];
            out.emplace_back(p.type, std::string(p.path.view()),
                             std::vector<es_event_type_t>(p.events, p.events + p.event_count));
        }
        es_release_muted_paths(paths);
        return out;
    };
    using V = std::vector<es_event_type_t>;
    auto rb = readBack();
    ASSERT_EQ(rb.size(), 3u);
    EXPECT_EQ(rb[0], std::make_tuple(ES_MUTE_PATH_TYPE_TARGET_PREFIX, std::string("/usr/lib/"),
                                     V{ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_NOTIFY_OPEN, ES_EVENT_TYPE_NOTIFY_WRITE,
                                       ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_CREATE,
                                       ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_UNLINK}));
    EXPECT_EQ(rb[1], std::make_tuple(ES_MUTE_PATH_TYPE_LITERAL, std::string("/usr/bin/git"), V{open}));
    EXPECT_EQ(rb[2], std::make_tuple(ES_MUTE_PATH_TYPE_TARGET_PREFIX, std::string("/opt/"), V{authOpen}));

    // Unmuting some events keeps the rest; unmuting what is not muted succeeds.
    ASSERT_EQ(es_unmute_path_events(c.client, "/usr/lib/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, six, 6), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_unmute_path_events(c.client, "/nowhere/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, &open, 1),
              ES_RETURN_SUCCESS);
    EXPECT_TRUE(kernel.deliver(msg::open(agent(), "/usr/lib/x", 1)).clients[0].delivered());
    rb = readBack();
    ASSERT_EQ(rb.size(), 3u);
    EXPECT_EQ(std::get<2>(rb[0]), V{authOpen});
    // Removing the last event removes the entry.
    es_unmute_path_events(c.client, "/usr/lib/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, &authOpen, 1);
    EXPECT_EQ(readBack().size(), 2u);

    // The two unmute-alls each clear their own kind.
    ASSERT_EQ(es_unmute_all_target_paths(c.client), ES_RETURN_SUCCESS);
    rb = readBack();
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(std::get<0>(rb[0]), ES_MUTE_PATH_TYPE_LITERAL);
    es_mute_path_events(c.client, "/opt/", ES_MUTE_PATH_TYPE_TARGET_LITERAL, &open, 1);
    ASSERT_EQ(es_unmute_all_paths(c.client), ES_RETURN_SUCCESS);
    rb = readBack();
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(std::get<0>(rb[0]), ES_MUTE_PATH_TYPE_TARGET_LITERAL);
    EXPECT_EQ(kernel.liveClients()[0].mutedPaths.size(), 1u);

    EXPECT_EQ(es_mute_path_events(c.client, "", ES_MUTE_PATH_TYPE_PREFIX, &open, 1), ES_RETURN_ERROR);
    EXPECT_EQ(es_mute_path_events(c.client, nullptr, ES_MUTE_PATH_TYPE_PREFIX, &open, 1), ES_RETURN_ERROR);
    EXPECT_EQ(es_mute_path_events(c.client, "/x", static_cast<es_mute_path_type_t>(9), &open, 1), ES_RETURN_ERROR);
    EXPECT_EQ(es_mute_path_events(c.client, "/x", ES_MUTE_PATH_TYPE_PREFIX, &open, 0), ES_RETURN_ERROR);
    EXPECT_EQ(es_muted_paths_events(c.client, nullptr), ES_RETURN_ERROR);
    es_release_muted_paths(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Authorisation answers and deadlines

TEST(SimAuth, AnswerKindsAndErrors) {
    struct Row {
        const char* name;
        MessageSpec message;
        // What the handler does, in order: 'a' allow, 'd' deny, 'f' flags 0x3, 'z' flags 0.
        std::string answers;
        std::vector<es_respond_result_t> results;
        bool allowed;
        std::uint32_t flags;
        bool inTime;
    };
    const Row rows[] = {
        {"open with flags", msg::authOpen(agent(), "/f", 3), "f", {ES_RESPOND_RESULT_SUCCESS}, true, 3, true},
        {"open denied with flags 0", msg::authOpen(agent(), "/f", 3), "z", {ES_RESPOND_RESULT_SUCCESS}, false, 0, true},
        {"open with an auth answer", msg::authOpen(agent(), "/f", 3), "d",
         {ES_RESPOND_RESULT_ERR_EVENT_TYPE}, true, 0xFFFFFFFF, false},
        {"wrong kind, then right", msg::authOpen(agent(), "/f", 3), "af",
         {ES_RESPOND_RESULT_ERR_EVENT_TYPE, ES_RESPOND_RESULT_SUCCESS}, true, 3, true},
        {"exec with flags", msg::authExec(agent(), agent(), {"x"}), "z",
         {ES_RESPOND_RESULT_ERR_EVENT_TYPE}, true, 0xFFFFFFFF, false},
        {"exec denied", msg::authExec(agent(), agent(), {"x"}), "d", {ES_RESPOND_RESULT_SUCCESS}, false, 0, true},
        {"duplicate keeps the first", msg::authUnlink(agent(), "/f"), "da",
         {ES_RESPOND_RESULT_SUCCESS, ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE}, false, 0, true},
        {"unanswered is allowed", msg::authRenameToExisting(agent(), "/a", "/b"), "", {}, true, 0xFFFFFFFF, false},
        {"notification takes no answer", msg::open(agent(), "/f", 1), "a", {ES_RESPOND_RESULT_NOT_FOUND}, true,
         0xFFFFFFFF, true},
    };
    for (const auto& r : rows) {
        SimKernel kernel;
        TestClient c({r.message.type});
        std::vector<es_respond_result_t> results;
        c.onMessage = [&](es_client_t* cl, const es_message_t* m) {
            for (char a : r.answers) {
                switch (a) {
                    case 'a': results.push_back(es_respond_auth_result(cl, m, ES_AUTH_RESULT_ALLOW, false)); break;
                    case 'd': results.push_back(es_respond_auth_result(cl, m, ES_AUTH_RESULT_DENY, false)); break;
                    case 'f': results.push_back(es_respond_flags_result(cl, m, 3, false)); break;
                    case 'z': results.push_back(es_respond_flags_result(cl, m, 0, false)); break;
                }
            }
        };
        auto d = kernel.deliver(r.message);
        ASSERT_TRUE(d.clients[0].delivered()) << r.name;
        EXPECT_EQ(results, r.results) << r.name;
        EXPECT_EQ(d.allowed(), r.allowed) << r.name;
        EXPECT_EQ(d.allowedFlags(), r.flags) << r.name;
        EXPECT_EQ(d.answeredInTime(), r.inTime) << r.name;
    }
}

TEST(SimAuth, LateAnswerIsAnErrorAndTheKernelAllowed) {
    ManualClock clock;
    SimKernel kernel;
    kernel.setMachClock(clock, {125, 3});
    TestClient c({ES_EVENT_TYPE_AUTH_UNLINK});
    std::uint64_t deadlineSpan = 0;
    std::chrono::nanoseconds work{0};
    es_respond_result_t result = ES_RESPOND_RESULT_SUCCESS;
    c.onMessage = [&](es_client_t* cl, const es_message_t* m) {
        deadlineSpan = m->deadline - m->mach_time;
        clock.advance(work);  // the handler takes this long
        result = es_respond_auth_result(cl, m, ES_AUTH_RESULT_DENY, false);
    };
    // 1 s budget is 24,000,000 ticks at 125/3 ns per tick.
    work = std::chrono::milliseconds(999);
    auto inTime = kernel.deliver(msg::authUnlink(agent(), "/f").withDeadlineBudget(1'000'000'000));
    EXPECT_EQ(deadlineSpan, 24'000'000u);
    EXPECT_EQ(result, ES_RESPOND_RESULT_SUCCESS);
    EXPECT_FALSE(inTime.allowed());
    EXPECT_TRUE(inTime.answeredInTime());

    work = std::chrono::milliseconds(1001);
    auto late = kernel.deliver(msg::authUnlink(agent(), "/f").withDeadlineBudget(1'000'000'000));
    EXPECT_EQ(result, ES_RESPOND_RESULT_NOT_FOUND);
    EXPECT_TRUE(late.allowed());
    EXPECT_FALSE(late.answeredInTime());
    EXPECT_EQ(late.clients[0].lateAnswers, 1u);
    EXPECT_FALSE(kernel.everyAuthorisationAnsweredInTime());

    // A deadline already past on arrival.
    work = std::chrono::nanoseconds(0);
    auto past = kernel.deliver(msg::authUnlink(agent(), "/f").withDeadline(mach_absolute_time() - 1));
    EXPECT_EQ(result, ES_RESPOND_RESULT_NOT_FOUND);
    EXPECT_TRUE(past.allowed());
}

TEST(SimAuth, AnswersAreNeverCached) {
    SimKernel kernel;
    TestClient c({ES_EVENT_TYPE_AUTH_EXEC});
    int calls = 0;
    c.onMessage = [&](es_client_t* cl, const es_message_t* m) {
        ++calls;
        es_respond_auth_result(cl, m, calls == 1 ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW, true);
    };
    auto first = kernel.deliver(msg::authExec(agent(), agent(), {"x"}));
    auto second = kernel.deliver(msg::authExec(agent(), agent(), {"x"}));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(first.clients[0].cacheRequested);
    EXPECT_FALSE(first.allowed());
    EXPECT_TRUE(second.allowed());
}

TEST(SimMachTime, TheProcesssKernelsMachTimeIsTheProcesssWhileItLives) {
    ManualClock clock(5'000'000'000ull);
    {
        SimKernel kernel;
        kernel.setMachClock(clock, {125, 3});
        mach_timebase_info_data_t tb;
        ASSERT_EQ(mach_timebase_info(&tb), 0);
        EXPECT_EQ(tb.numer, 125u);
        EXPECT_EQ(tb.denom, 3u);
        EXPECT_EQ(mach_absolute_time(), 120'000'000u);
        EXPECT_EQ(machTicksToNanos(120'000'000u), 5'000'000'000u);
        clock.advance(std::chrono::nanoseconds(125));
        EXPECT_EQ(mach_absolute_time(), 120'000'003u);
        EXPECT_EQ(kernel.machAbsoluteTime(), 120'000'003u);
        EXPECT_EQ(processEsApi().machAbsoluteTime(), 120'000'003u);
    }
    mach_timebase_info_data_t tb;
    mach_timebase_info(&tb);
    EXPECT_EQ(tb.numer, 1u);
    EXPECT_EQ(tb.denom, 1u);
    const auto a = mach_absolute_time();
    const auto b = mach_absolute_time();
    EXPECT_LE(a, b);
}

TEST(SimClients, DetachedKernelsLiveSideBySideWithTheProcesssOwn) {
    SimKernel process;
    SimKernel a{SimKernel::detached};
    SimKernel b{SimKernel::detached};
    std::atomic<int> gotA{0}, gotB{0};
    es_client_t* ca = nullptr;
    es_client_t* cb = nullptr;
    ASSERT_EQ(a.newClient(&ca, [&](es_client_t*, const es_message_t*) { ++gotA; }), ES_NEW_CLIENT_RESULT_SUCCESS);
    ASSERT_EQ(b.newClient(&cb, [&](es_client_t*, const es_message_t*) { ++gotB; }), ES_NEW_CLIENT_RESULT_SUCCESS);
    const es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
    ASSERT_EQ(es_subscribe(ca, &exec, 1), ES_RETURN_SUCCESS);
    ASSERT_EQ(es_subscribe(cb, &exec, 1), ES_RETURN_SUCCESS);
    // Plain es_new_client and processEsApi() still reach the process's kernel alone.
    TestClient onProcess({ES_EVENT_TYPE_NOTIFY_EXEC});
    es_client_t* viaApi = nullptr;
    ASSERT_EQ(processEsApi().newClient(&viaApi, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_SUCCESS);
    EXPECT_EQ(process.liveClients().size(), 2u);
    EXPECT_EQ(a.liveClients().size(), 1u);
    EXPECT_EQ(b.liveClients().size(), 1u);

    const auto exe = msg::exec(agent(), agent(), {"node"});
    EXPECT_EQ(a.deliver(exe).deliveredCount(), 1u);
    EXPECT_EQ(gotA.load(), 1);
    EXPECT_EQ(gotB.load(), 0);
    EXPECT_EQ(onProcess.count(), 0u);
    EXPECT_EQ(b.deliver(exe).deliveredCount(), 1u);
    EXPECT_EQ(gotB.load(), 1);

    // Refusals and deletion stay with their kernel; es_delete_client frees a client of any.
    a.refuseNewClients(ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS, 1);
    es_client_t* refused = nullptr;
    EXPECT_EQ(a.newClient(&refused, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(es_delete_client(ca), ES_RETURN_SUCCESS);
    EXPECT_TRUE(a.liveClients().empty());
    EXPECT_EQ(b.liveClients().size(), 1u);
    EXPECT_EQ(es_delete_client(cb), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_delete_client(viaApi), ES_RETURN_SUCCESS);
}

TEST(SimClients, AKernelChannelApiReachesOnlyItsOwnPath) {
    // Nobody serves this path: refused as the framework refuses, whatever the process's path is.
    KernelChannelApi channel("/nonexistent/velko-es-channel.sock");
    es_client_t* client = nullptr;
    EXPECT_EQ(channel.newClient(&client, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    EXPECT_EQ(client, nullptr);
}

// Whether a muted open is muted whoever opens (its target-path mutes alone mute it), which is
// what a kernel may cache.
TEST(ClientMuting, AMutedOpenSaysWhetherItsTargetPathsAloneMuteIt) {
    struct Row {
        const char* what;
        bool muteProcess, invertTargets;
        const char* selector;  // a target prefix, or none
        const char* path;
        HandledReport::Fate fate;
        bool byTarget;
    } rows[] = {
        {"outside the only delivered folder", false, true, "/home/u/", "/tmp/x", HandledReport::Fate::muted, true},
        {"in it", false, true, "/home/u/", "/home/u/x", HandledReport::Fate::delivered, false},
        {"the process muted, the path in the folder", true, true, "/home/u/", "/home/u/x", HandledReport::Fate::muted,
         false},
        {"the process muted, the path outside too", true, true, "/home/u/", "/tmp/x", HandledReport::Fate::muted, true},
        {"the process muted, no target mutes", true, false, nullptr, "/tmp/x", HandledReport::Fate::muted, false},
        {"a muted target path", false, false, "/tmp/", "/tmp/x", HandledReport::Fate::muted, true},
    };
    const es_event_type_t open[] = {ES_EVENT_TYPE_AUTH_OPEN};
    for (const Row& r : rows) {
        auto client = std::make_shared<es_client_t>(1, [](es_client_t*, const es_message_t*) {}, std::weak_ptr<Backend>{});
        client->start();
        ASSERT_EQ(client->subscribe(open, 1), ES_RETURN_SUCCESS);
        const ProcessSpec process = agent();
        if (r.muteProcess) {
            EventSet events;
            events.set(ES_EVENT_TYPE_AUTH_OPEN);
            client->muteProcess(process.token, events);
        }
        if (r.invertTargets) client->invert(ES_MUTE_INVERSION_TYPE_TARGET_PATH);
        if (r.selector) client->mutePath(r.selector, ES_MUTE_PATH_TYPE_TARGET_PREFIX, open, 1, true);
        bool byTarget = !r.byTarget;
        const auto fate = client->offer(std::make_unique<OwnedMessage>(msg::authOpen(process, r.path, 1)), nullptr, {},
                                        &byTarget);
        EXPECT_EQ(fate, r.fate) << r.what;
        EXPECT_EQ(byTarget, r.byTarget) << r.what;
        client->shutdown();
    }
}

TEST(SimMachTime, DetachedKernelsKeepTheirOwnClocks) {
    ManualClock processClock(1'000'000'000ull);
    SimKernel process;
    process.setMachClock(processClock, {3, 1});
    ManualClock clockA(5'000'000'000ull);
    ManualClock clockB(7'000'000'000ull);
    SimKernel a{SimKernel::detached, clockA, {125, 3}};
    SimKernel b{SimKernel::detached};
    b.setMachClock(clockB);
    SimKernel plain{SimKernel::detached};  // no clock given: the system's, not the process's kernel's
    EXPECT_EQ(a.machAbsoluteTime(), 120'000'000u);
    EXPECT_EQ(b.machAbsoluteTime(), 7'000'000'000u);
    EXPECT_EQ(mach_absolute_time(), 333'333'333u);
    const std::uint64_t before = velko::platform::clock::systemClock().monotonicRawNanos();
    const std::uint64_t plainNow = plain.machAbsoluteTime();
    EXPECT_GE(plainNow, before);
    EXPECT_LE(plainNow, velko::platform::clock::systemClock().monotonicRawNanos());
    EXPECT_EQ(a.machTimebase().numer, 125u);
    EXPECT_EQ(a.machTimebase().denom, 3u);
    EXPECT_EQ(b.machTimebase().numer, 1u);
    EXPECT_EQ(plain.machTimebase().numer, 1u);
    EXPECT_EQ(plain.machTimebase().denom, 1u);

    // Each handler answers after its own kernel's clock moved by `work`: A's answer is late, B's
    // in time although A's clock (and the process's) moved past B's budget meanwhile.
    struct Seen {
        std::uint64_t machTime = 0, deadline = 0;
        es_respond_result_t result = ES_RESPOND_RESULT_SUCCESS;
    };
    auto client = [](SimKernel& kernel, ManualClock& clock, std::chrono::nanoseconds work, Seen& seen) {
        es_client_t* c = nullptr;
        EXPECT_EQ(kernel.newClient(&c,
                                   [&clock, work, &seen](es_client_t* cl, const es_message_t* m) {
                                       seen.machTime = m->mach_time;
                                       seen.deadline = m->deadline;
                                       clock.advance(work);
                                       seen.result = es_respond_auth_result(cl, m, ES_AUTH_RESULT_DENY, false);
                                   }),
                  ES_NEW_CLIENT_RESULT_SUCCESS);
        const es_event_type_t unlink = ES_EVENT_TYPE_AUTH_UNLINK;
        EXPECT_EQ(es_subscribe(c, &unlink, 1), ES_RETURN_SUCCESS);
        return c;
    };
    Seen seenA, seenB;
    es_client_t* ca = client(a, clockA, std::chrono::milliseconds(1001), seenA);
    es_client_t* cb = client(b, clockB, std::chrono::milliseconds(999), seenB);
    const auto unlink = msg::authUnlink(agent(), "/f").withDeadlineBudget(1'000'000'000);

    const auto late = a.deliver(unlink);
    processClock.advance(std::chrono::seconds(5));
    const auto inTime = b.deliver(unlink);
    EXPECT_EQ(seenA.machTime, 120'000'000u);
    EXPECT_EQ(seenA.deadline - seenA.machTime, 24'000'000u);  // 1 s at 125/3 ns per tick
    EXPECT_EQ(seenA.result, ES_RESPOND_RESULT_NOT_FOUND);
    EXPECT_TRUE(late.allowed());
    EXPECT_EQ(late.clients[0].lateAnswers, 1u);
    EXPECT_EQ(seenB.machTime, 7'000'000'000u);
    EXPECT_EQ(seenB.deadline - seenB.machTime, 1'000'000'000u);
    EXPECT_EQ(seenB.result, ES_RESPOND_RESULT_SUCCESS);
    EXPECT_FALSE(inTime.allowed());
    EXPECT_TRUE(inTime.answeredInTime());
    EXPECT_EQ(es_delete_client(ca), ES_RETURN_SUCCESS);
    EXPECT_EQ(es_delete_client(cb), ES_RETURN_SUCCESS);
}
