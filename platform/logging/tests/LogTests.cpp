#include "velko/platform/Log.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace velko::platform::log;

TEST(Log, CaptureSinkRecordsExactEntriesOfEveryLevel) {
    CaptureSink sink;
    Logger main("com.velko.security.extension", "main");
    Logger socket("com.velko.security.extension", "socket");
    main.info("VelkoEndpointExtension starting");
    socket.error("connect failed");
    socket.fault("boom");
    main.debug("detail");
    std::vector<Entry> expected{
        {"com.velko.security.extension", "main", Level::info, "VelkoEndpointExtension starting"},
        {"com.velko.security.extension", "socket", Level::error, "connect failed"},
        {"com.velko.security.extension", "socket", Level::fault, "boom"},
        {"com.velko.security.extension", "main", Level::debug, "detail"},
    };
    EXPECT_EQ(sink.entries(), expected);
    EXPECT_EQ(sink.messages("socket"), (std::vector<std::string>{"connect failed", "boom"}));
    EXPECT_TRUE(sink.contains("boom"));
}

TEST(Log, NestedSinksReceiveOnlyWhileNewest) {
    Logger l("s", "c");
    CaptureSink outer;
    l.info("one");
    {
        CaptureSink inner;
        l.info("two");
        EXPECT_EQ(inner.messages(), std::vector<std::string>{"two"});
    }
    l.info("three");
    EXPECT_EQ(outer.messages(), (std::vector<std::string>{"one", "three"}));
}

TEST(Log, ConcurrentWritersLoseNothing) {
    CaptureSink sink;
    Logger l("s", "c");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) l.info("x");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sink.entries().size(), 2000u);
}
