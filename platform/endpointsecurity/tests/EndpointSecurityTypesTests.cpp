#include <gtest/gtest.h>

#include <set>

#include "velko/platform/EndpointSecurityTypes.hpp"

using namespace velko::platform::es;

TEST(AuditToken, AccessorsReadTheirWords) {
    audit_token_t t = makeAuditToken(4242, 77, 501, 20, 9);
    EXPECT_EQ(audit_token_to_pid(t), 4242);
    EXPECT_EQ(audit_token_to_pidversion(t), 77);
    EXPECT_EQ(audit_token_to_euid(t), 501u);
    EXPECT_EQ(audit_token_to_egid(t), 20u);
    EXPECT_EQ(audit_token_to_asid(t), 9u);
    EXPECT_EQ(t.val[5], 4242u);
    EXPECT_EQ(t.val[7], 77u);
    EXPECT_EQ(t, makeAuditToken(4242, 77, 501, 20, 9));
    EXPECT_NE(t, makeAuditToken(4242, 78, 501, 20, 9));
}

TEST(StringToken, AbsentDataGivesEmptyView) {
    es_string_token_t absent{5, nullptr};
    EXPECT_TRUE(absent.view().empty());
    const char bytes[] = {'a', 'b', 'c'};  // not terminated
    es_string_token_t t{2, bytes};
    EXPECT_EQ(t.view(), "ab");
}

TEST(EventTypes, NumbersAreStableAndNamed) {
    // These numbers cross the external kernel channel; changing one breaks recorded sessions.
    struct Row {
        es_event_type_t type;
        std::uint32_t number;
        std::string_view name;
        bool auth;
    } rows[] = {
        {ES_EVENT_TYPE_AUTH_EXEC, 0, "AUTH_EXEC", true},
        {ES_EVENT_TYPE_AUTH_OPEN, 1, "AUTH_OPEN", true},
        {ES_EVENT_TYPE_AUTH_TRUNCATE, 2, "AUTH_TRUNCATE", true},
        {ES_EVENT_TYPE_AUTH_UNLINK, 3, "AUTH_UNLINK", true},
        {ES_EVENT_TYPE_AUTH_RENAME, 4, "AUTH_RENAME", true},
        {ES_EVENT_TYPE_AUTH_LINK, 5, "AUTH_LINK", true},
        {ES_EVENT_TYPE_AUTH_CLONE, 6, "AUTH_CLONE", true},
        {ES_EVENT_TYPE_AUTH_COPYFILE, 7, "AUTH_COPYFILE", true},
        {ES_EVENT_TYPE_NOTIFY_EXEC, 8, "NOTIFY_EXEC", false},
        {ES_EVENT_TYPE_NOTIFY_FORK, 9, "NOTIFY_FORK", false},
        {ES_EVENT_TYPE_NOTIFY_EXIT, 10, "NOTIFY_EXIT", false},
        {ES_EVENT_TYPE_NOTIFY_OPEN, 11, "NOTIFY_OPEN", false},
        {ES_EVENT_TYPE_NOTIFY_WRITE, 12, "NOTIFY_WRITE", false},
        {ES_EVENT_TYPE_NOTIFY_CLOSE, 13, "NOTIFY_CLOSE", false},
        {ES_EVENT_TYPE_NOTIFY_CREATE, 14, "NOTIFY_CREATE", false},
        {ES_EVENT_TYPE_NOTIFY_RENAME, 15, "NOTIFY_RENAME", false},
        {ES_EVENT_TYPE_NOTIFY_UNLINK, 16, "NOTIFY_UNLINK", false},
    };
    std::set<std::string_view> names;
    for (const auto& r : rows) {
        EXPECT_EQ(static_cast<std::uint32_t>(r.type), r.number) << r.name;
        EXPECT_EQ(es_event_type_name(r.type), r.name);
        EXPECT_EQ(es_event_type_is_auth(r.type), r.auth) << r.name;
        names.insert(r.name);
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(ES_EVENT_TYPE_LAST));
    EXPECT_EQ(es_event_type_name(static_cast<es_event_type_t>(99)), "UNKNOWN");
}
