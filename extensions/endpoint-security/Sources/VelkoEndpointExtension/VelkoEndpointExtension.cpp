#include "VelkoEndpointExtension.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ColdStart.hpp"
#include "ConsoleUserProvider.hpp"
#include "ControlFrameRouting.hpp"
#include "ExecWarden.hpp"
#include "ExecWardenCore.hpp"
#include "Heartbeat.hpp"
#include "KernelNoiseMutes.hpp"
#include "KernelPolicyEngine.hpp"
#include "KernelRuleSet.hpp"
#include "ProcessTracker.hpp"
#include "Recorder.hpp"
#include "Scout.hpp"
#include "SocketClient.hpp"
#include "TrackControl.hpp"
#include "TrackedPIDSet.hpp"
#include "V1ReadFilter.hpp"
#include "Warden.hpp"
#include "velko/platform/Clock.hpp"
#include "velko/platform/Dispatch.hpp"
#include "velko/platform/EsLinux.hpp"
#include "velko/platform/Proc.hpp"
#include "velko/platform/ServiceManager.hpp"

namespace velko::endpoint::VelkoEndpointExtension {

namespace {

std::uint64_t monotonicRawNow() { return platform::clock::systemClock().monotonicRawNanos(); }

// An authorisation held this long past its deadline means the thread that allows at the deadline
// is stuck (it wakes for each deadline).
constexpr std::uint64_t kHeldPastDeadlineStall = 2'000'000'000ull;

// The real kernel when chooseKernel picked it: the service manager's watchdog follows its threads.
platform::es::LinuxKernelApi* realKernel = nullptr;

// The kernel the four endpoint-security clients are clients of: the simulated kernel when the
// root-owned choice file names its channel, otherwise the real one. Lives for the process.
platform::es::EsApi& chooseKernel() {
    const platform::es::KernelChoice choice = platform::es::readKernelChoice();
    for (const auto& note : choice.notes) log().error(note);
    if (choice.simulatedKernelChannel) {
        log().info("endpoint security: simulated kernel at " + *choice.simulatedKernelChannel);
        return *new platform::es::KernelChannelApi(*choice.simulatedKernelChannel);
    }
    log().info("endpoint security: the real kernel");
    realKernel = new platform::es::LinuxKernelApi(choice.options);
    return *realKernel;
}

// Every component made at start-up. Held for the life of the process and never torn down.
struct Components {
    std::shared_ptr<SocketClient> socketClient;
    std::unique_ptr<ProcessTracker> processTracker;
    std::unique_ptr<ConsoleUserProvider> consoleUser;
    std::shared_ptr<TrackedPIDSet> trackedPIDs;
    std::unique_ptr<KernelPolicyEngine> engine;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<Scout> scout;
    std::shared_ptr<Warden> warden;
    std::unique_ptr<DenyRing> denyRing;
    std::unique_ptr<ExecPolicyEngine> execEngine;
    std::shared_ptr<ExecWarden> execWarden;
    std::unique_ptr<TrackControlApplier> trackControl;
    std::unique_ptr<KernelPolicyFrameDecoder> policyDecoder;
    std::unique_ptr<KernelPathMuting> pathMuting;
    std::unique_ptr<NoiseMuter> noiseMuter;
    std::unique_ptr<NoiseMuteFrameDecoder> noiseMuteDecoder;
    std::unique_ptr<V1ReadFilterFrameDecoder> readFilterDecoder;
    std::unique_ptr<UnarmedControlCounters> unarmedCounters;
};

ControlFrameActions makeActions(Components& c) {
    Warden& warden = *c.warden;
    ExecWarden& execWarden = *c.execWarden;
    KernelPolicyEngine& engine = *c.engine;
    ExecPolicyEngine& execEngine = *c.execEngine;
    NoiseMuter& muter = *c.noiseMuter;
    UnarmedControlCounters& counters = *c.unarmedCounters;
    Recorder& recorder = *c.recorder;
    return {
        .applyPolicy =
            [&](const KernelRuleSetRef& set) {
                engine.install(set);
                warden.apply(set);
                if (set && set->execSectionError) execEngine.noteSectionRefused();
                execWarden.apply(set);
            },
        .rejectPolicy =
            [&](const KernelPolicyError& error) {
                engine.noteRejectedPolicyFrame();
                log().error("kernel policy frame rejected: " + error.describe());
            },
        .applyMutes = [&](const NoiseMuteRequest& request) { muter.apply(request, monotonicRawNow()); },
        // Counts, remembers and logs "noise mute frame rejected: ..." itself.
        .rejectMutes = [&](const NoiseMuteFrameDecoder::Error& error) { muter.recordRejected(describe(error)); },
        .noteUnarmed =
            [&](UnarmedControlKind kind) {
                const std::uint64_t count = counters.note(kind);
                log().info("control frame " + std::string(rawValue(kind)) + " not armed in this build (count " +
                           std::to_string(count) + ")");
            },
        .applyV1ReadFilter = [&](const V1ReadFilterControl& control) { recorder.applyV1ReadFilter(control); },
        .rejectV1ReadFilter = [&](const V1ReadFilterFrameDecoder::Error& error) { recorder.rejectV1ReadFilter(error); },
        .disarmV1ReadFilterUnauthenticated = [&] { recorder.disarmV1ReadFilterUnauthenticated(); },
    };
}

ControlFrameDecoders makeDecoders(Components& c) {
    KernelPolicyFrameDecoder& policy = *c.policyDecoder;
    NoiseMuteFrameDecoder& mutes = *c.noiseMuteDecoder;
    V1ReadFilterFrameDecoder& readFilter = *c.readFilterDecoder;
    TrackControlApplier& track = *c.trackControl;
    ExecWarden& execWarden = *c.execWarden;
    const ControlKindReader kinds{secretProvider};
    return {
        .policy = [&](std::string_view frame, std::uint64_t now) { return policy.decode(frame, now); },
        .noiseMutes = [&](std::span<const std::uint8_t> frame) { return mutes.decode(frame); },
        .readFilter = [&](std::span<const std::uint8_t> frame) { return readFilter.decode(frame); },
        .bodyType = [kinds](std::span<const std::uint8_t> frame) { return kinds.messageType(frame); },
        .trackControl =
            [&](std::span<const std::uint8_t> frame) {
                std::string outcome = track.apply(frame).describe();
                // A new root's execs that no authorisation holds are stopped from now on.
                execWarden.reconcile();
                return outcome;
            },
    };
}

// Builds and wires everything between the socket client and the socket thread. The four
// endpoint-security clients are handed `api`, the kernel they are clients of.
// Whether the threads that answer the real kernel moved since the last look: the delivery thread
// turned, and no authorisation is held well past its deadline. A simulated kernel has no such
// threads of ours.
bool kernelThreadsProgress() {
    if (realKernel == nullptr) return true;
    static std::uint64_t lastTurns = 0;
    const platform::es::LinuxKernelApi::Progress p = realKernel->progress();
    const bool turned = p.deliveryTurns != lastTurns;
    lastTurns = p.deliveryTurns;
    return turned && p.heldPastDeadlineNanos < kHeldPastDeadlineStall;
}

// SIGTERM (the service manager's stop) is taken by a thread of its own, never by a handler: the
// ring goes to the spool on the socket thread, then the process ends with status 0. Blocked in
// the main thread before any other thread starts, so every thread inherits the mask.
void blockStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopOnTerm(std::shared_ptr<SocketClient> client) {
    std::thread([client = std::move(client)] {
        platform::dispatch::setCurrentThreadName("es.stop");
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) continue;
        log().info("SIGTERM: stopping");
        if (!client->spoolRingAndHalt(client->writeStallTimeout() + 2.0)) {
            log().error("the socket thread did not spool the ring in time; stopping without it");
        }
        std::fflush(nullptr);
        ::_exit(0);
    }).detach();
}

Components& assemble(std::shared_ptr<SocketClient> socketClient, platform::es::EsApi& api) {
    static Components c;
    c.socketClient = std::move(socketClient);
    SocketClient& client = *c.socketClient;

    c.processTracker = std::make_unique<ProcessTracker>();
    c.consoleUser = std::make_unique<ConsoleUserProvider>();
    const std::size_t capacity =
        std::max<std::size_t>(platform::proc::maxProcessCount(), TrackedPIDSet::kMinimumCapacity);
    c.trackedPIDs = std::make_shared<TrackedPIDSet>(capacity, readAncestorFromProc);
    c.processTracker->setMirror(c.trackedPIDs);
    c.engine = std::make_unique<KernelPolicyEngine>(*c.trackedPIDs, std::vector<std::int32_t>{::getpid()});

    ConsoleUserProvider& consoleUser = *c.consoleUser;
    const ConsoleUserSource consoleSource = [&consoleUser] { return consoleUser.consoleUser(); };
    c.recorder = Recorder::create(*c.processTracker, client.buffer(), consoleSource, platform::clock::systemClock(), api);
    if (!c.recorder) {
        log().fault("Failed to create Recorder ES client");
        exitWithStatusOne();
    }
    c.scout = Scout::create(*c.processTracker, *c.recorder, client.buffer(), consoleSource,
                            platform::clock::systemClock(), api);
    if (!c.scout) {
        log().fault("Failed to create Scout ES client");
        exitWithStatusOne();
    }

    c.warden = Warden::create(*c.engine, KernelKillSwitch::kPath, platform::clock::systemClock(), api);
    KernelKillSwitch& killSwitch = c.warden->killSwitch();
    killSwitch.rearm();
    killSwitch.publish(killSwitch.isPresent());

    c.denyRing = std::make_unique<DenyRing>(256);
    c.execEngine = std::make_unique<ExecPolicyEngine>(*c.engine, *c.trackedPIDs, *c.denyRing);
    c.execWarden = ExecWarden::create(*c.execEngine, *c.engine, *c.trackedPIDs, platform::clock::systemClock(), api);
    c.trackControl = std::make_unique<TrackControlApplier>(secretProvider, *c.trackedPIDs,
                                                           [] { return execWardenProcessSnapshot(); });
    c.policyDecoder = std::make_unique<KernelPolicyFrameDecoder>(secretProvider);
    if (c.recorder->client() != nullptr) c.pathMuting = std::make_unique<RecorderPathMuting>(c.recorder->client());
    else c.pathMuting = std::make_unique<UnavailablePathMuting>();
    c.noiseMuter = std::make_unique<NoiseMuter>(*c.pathMuting);
    c.noiseMuteDecoder = std::make_unique<NoiseMuteFrameDecoder>(secretProvider);
    c.readFilterDecoder = std::make_unique<V1ReadFilterFrameDecoder>(secretProvider);
    c.unarmedCounters = std::make_unique<UnarmedControlCounters>();

    auto router = std::make_shared<ControlFrameRouter>(makeDecoders(c), makeActions(c), log());
    client.onControlFrame = [router](const Frame& frame) { (*router)(frame); };

    ColdStart::enumerate(*c.processTracker);
    ProcessTracker& tracker = *c.processTracker;
    client.onReconnect = [&tracker] { ColdStart::enumerate(tracker); };
    Recorder& recorder = *c.recorder;
    client.onDisconnect = [&recorder] { recorder.disarmV1ReadFilterOnDisconnect(); };
    return c;
}

// A fatal signal that would dump a core: the kernel's held opens and execs are let go of first
// (the process is not dumpable while the backend holds any, so no core keeps them), then the
// signal takes its default course.
void onFatalSignal(int sig) {
    platform::es::releaseHeldAuthorisationsNow();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);  // delivered, with the default action, once this handler returns
}

// Before any thread: job-control stops are ignored (a stopped extension would hold every opener
// of the machine until it is continued), and the fatal signals that dump a core let go of the
// kernel's held events before anything else. SIGSTOP cannot be caught: the service manager's
// watchdog is what bounds a stop by it.
void installSignalHandling() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(sig, &ignore, nullptr);
    struct sigaction fatal {};
    fatal.sa_handler = onFatalSignal;
    ::sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_RESETHAND;
    for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGQUIT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ})
        ::sigaction(sig, &fatal, nullptr);
}

}  // namespace

const platform::log::Logger& log() {
    static const platform::log::Logger logger(kSubsystem, "main");
    return logger;
}

std::optional<std::vector<std::uint8_t>> secretProvider() {
    return SocketClient::controlFrameKey(kAuthSecretPath);
}

void exitWithStatusOne() {
    std::fflush(nullptr);
    ::_exit(1);
}

void emitHeartbeat(const HeartbeatComponents& h) {
    HeartbeatRecord r;
    r.rssMB = footprintMegabytes(platform::proc::ownMemoryFootprintBytes());
    r.bufferDepth = h.socketClient.buffer().count();
    r.spoolDepth = h.socketClient.spool() ? h.socketClient.spool()->depth() : 0;
    r.oversizeFramesDropped = h.socketClient.oversizeDropped();
    r.deliveryLoss = h.socketClient.deliveryLoss();
    r.eventCounts = h.recorder.eventCountsSnapshot();
    r.sweptDead = static_cast<std::int64_t>(h.processTracker.sweepDead(ProcessTracker::isAliveBySignalProbe));
    r.watchedProcesses = static_cast<std::int64_t>(h.processTracker.count());

    h.warden.killSwitch().poll();
    h.warden.expireStalePolicy();
    h.warden.publishOwnPIDs(ColdStart::velkoPIDs());
    h.execWarden.reconcile();

    KernelAuthStatus status = h.engine.status(monotonicRawNow());
    status.execJSON = h.execEngine.statusFragment();
    r.authJSON = status.json();

    const std::uint64_t now = monotonicRawNow();
    h.noiseMuter.expireLease(now);
    r.noiseMutesJSON = h.noiseMuter.statusJSON(now);

    r.bootID = bootID();
    r.v1ReadRule = V1ReadFilter::ruleDigest();
    r.v1ReadFilterJSON = h.recorder.v1ReadFilterReport().json();

    const std::string text = r.json();
    h.socketClient.replacePendingHeartbeat(SocketClient::Bytes(text.begin(), text.end()));
    log().info(r.logLine());
    enforceMemoryLimit(r.rssMB, log(), [] { exitWithStatusOne(); });
}

void startHeartbeatTimer(const HeartbeatComponents& components) {
    // Both live for the life of the process; the timer's handler is the only user of the queue.
    static platform::dispatch::SerialQueue queue(kHeartbeatQueueLabel);
    static platform::dispatch::Timer timer(queue, kHeartbeatInterval, kHeartbeatInterval,
                                           [components] { emitHeartbeat(components); });
}

void main() {
    // Before any thread, so that every thread inherits both: SIGTERM blocked (the stop thread
    // alone takes it), job-control stops ignored and the fatal signals' handlers in place.
    blockStopSignal();
    installSignalHandling();
    log().info("VelkoEndpointExtension starting");

    // The extension runs without a spool when it cannot be opened (both lines are logged).
    std::shared_ptr<OverflowSpool> spool = SocketClient::makeProductionSpool();
    auto socketClient = std::make_shared<SocketClient>(spool, kWriteStallTimeout);

    Components& c = assemble(socketClient, chooseKernel());

    socketClient->connect();
    stopOnTerm(socketClient);

    startHeartbeatTimer({*c.socketClient, *c.recorder, *c.processTracker, *c.warden, *c.engine, *c.noiseMuter,
                         *c.execWarden, *c.execEngine});

    log().info("ES extension running — Scout + Recorder active, Warden idle (no policy)");
    // The kernel's paths are attached (the Recorder's and the Scout's clients exist): ready for
    // the service manager, whose watchdog from now on hears from us only while they progress.
    platform::service::notify("READY=1");
    static platform::service::Watchdog watchdog(kernelThreadsProgress, platform::service::watchdogPeriod());
    watchdog.start();
    // Everything made above lives for the life of the process: this never returns.
    platform::dispatch::parkMainForever();
}

}  // namespace velko::endpoint::VelkoEndpointExtension
