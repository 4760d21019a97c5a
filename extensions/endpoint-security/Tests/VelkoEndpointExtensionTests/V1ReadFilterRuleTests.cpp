// The read filter's fixed rule: needle semantics, lowering, the sensitive judgement and the drop
// reasons. The canonical text's digest is checked independently by tests/read-filter-rule.
#include "V1ReadFilter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rf = velko::endpoint::V1ReadFilter;
using rf::DropReason;

TEST(V1ReadFilterRule, CanonicalTextHasTheRuleShape) {
    const std::string& text = rf::ruleCanonical();
    EXPECT_EQ(text.size(), 2101u);
    EXPECT_TRUE(text.starts_with("velko.v1_read_rule/1\nrevision 1\nsensitive 37\n6:/.ssh/\n"));
    EXPECT_NE(text.find("\nnoisy 25\n16:/Library/Caches/\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\nlower 2\n130 69\n212A 6B\ntick_ns 10000000000\n"));
    const std::string& digest = rf::ruleDigest();
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(V1ReadFilterRule, NeedleKinds) {
    using K = rf::PathNeedle::Kind;
    EXPECT_EQ(rf::PathNeedle::kindOf(""), K::empty);
    EXPECT_EQ(rf::PathNeedle::kindOf("/.ssh/"), K::directory);
    EXPECT_EQ(rf::PathNeedle::kindOf("/.env"), K::file);
    EXPECT_EQ(rf::PathNeedle::kindOf("id_rsa"), K::bareName);
    EXPECT_EQ(rf::PathNeedle::kindOf(".tvlibrary/"), K::directory);
}

// Each needle's path semantics, checked both through the slash index of a compiled set and
// through the plain per-needle test, which must agree.
TEST(V1ReadFilterRule, PathSemanticsPerNeedle) {
    struct Case {
        const char* needle;
        const char* path;
        bool hit;
    } cases[] = {
        {"/.env", "/p/.env", true},
        {"/.env", "/p/.env.local", true},
        {"/.env", "/p/.env/x", true},
        {"/.env", "/p/.envrc", false},
        {"/.env", "/p/.envrc/.env", true},  // a later occurrence counts
        {"id_rsa", "/u/.ssh/id_rsa", true},
        {"id_rsa", "/u/.ssh/id_rsa.pub", true},
        {"id_rsa", "/u/.ssh/my_id_rsa", false},
        {"id_rsa", "id_rsa", true},
        {"id_rsa", "/u/id_rsa_backup", false},
        {"/.pem", "/u/.pem", true},
        {"/.pem", "/u/.pem.bak", true},
        {"/.pem", "/u/server.pem", false},
        {"/.ssh/", "/u/.ssh/config", true},
        {"/.ssh/", "/u/.ssh", false},
        {"/etc/cron", "/etc/crontab", false},
        {"/etc/cron", "/etc/cron.d/x", true},
        {"", "/anything", false},
    };
    for (const auto& c : cases) {
        std::string_view entry[] = {c.needle};
        rf::NeedleSet set(entry, rf::NeedleSet::Semantics::path);
        rf::PathNeedle needle{c.needle, rf::PathNeedle::kindOf(c.needle)};
        EXPECT_EQ(set.anyHit(c.path), c.hit) << c.needle << " in " << c.path;
        EXPECT_EQ(needle.matches(c.path), c.hit) << c.needle << " in " << c.path;
    }
}

TEST(V1ReadFilterRule, SubstringSemanticsAndTheSlashIndex) {
    std::string_view entries[] = {"/.git/", ".photoslibrary/", "/tmp/claude-", ""};
    rf::NeedleSet set(entries, rf::NeedleSet::Semantics::substring);
    // Slash needles sit in the bucket of their second byte; the rest are kept apart.
    EXPECT_EQ(set.offsets()[256], 2u);
    EXPECT_EQ(set.offsets()['.' + 1] - set.offsets()['.'], 1u);
    EXPECT_EQ(set.offsets()['t' + 1] - set.offsets()['t'], 1u);
    EXPECT_EQ(set.otherPositions(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_TRUE(set.slashHit("/p/.git/x"));
    EXPECT_TRUE(set.slashHit("/private/tmp/claude-1/x"));
    EXPECT_FALSE(set.slashHit("/p/.gitx/"));
    EXPECT_FALSE(set.slashHit("/"));
    EXPECT_TRUE(set.anyHit("/no/match"));  // the empty substring needle always matches

    std::string_view noEmpty[] = {"/.git/", ".photoslibrary/"};
    rf::NeedleSet strict(noEmpty, rf::NeedleSet::Semantics::substring);
    EXPECT_TRUE(strict.anyHit("/u/Pictures/Photos Library.photoslibrary/db"));
    EXPECT_FALSE(strict.anyHit("/u/p/.git"));
}

TEST(V1ReadFilterRule, LowersAsciiAndTheTwoScalars) {
    std::string in = "/Users/U/.\xE2\x84\xAAube/\xC4\xB0X/\xC3\x84/\xE2\x84";  // Kelvin, dotted I, Ä, cut
    std::string out(in.size(), '\0');
    out.resize(rf::goLower(in, out.data()));
    EXPECT_EQ(out, "/users/u/.kube/ix/\xC3\x84/\xE2\x84");
}

TEST(V1ReadFilterRule, SensitiveTargets) {
    struct Case {
        std::string path;
        bool sensitive;
    } cases[] = {
        {"", false},
        {"/Users/u/.ssh/id_rsa", true},
        {"/Users/u/.claude/skills/x/README.md", false},
        {"/Users/u/.claude/skills/x/run.sh", false},  // not a skill document but nothing sensitive either
        {"/Users/u/.claude/skills/.env/notes.txt", false},
        {"/Users/u/.claude/settings.json", true},
        {"/Users/u/p/lib/__pycache__/credentials.cpython-312.pyc", false},
        {"/Users/u/p/lib/__pycache__/.bashrc.cpython-312.pyc", true},  // persistence still counts
        {"/Users/u/.bashrc", true},
        {"/Users/u/Library/LaunchAgents/x.plist", true},
        {"/Users/u/p/.git/hooks/pre-commit.sample", false},
        {"/Users/u/p/.git/hooks/pre-commit", true},
        {"/Users/u/.claude/projects/p/.env", false},  // self tooling
        {"/Users/u/.\xE2\x84\xAAube/config", true},
        {"/Users/u/.KUBE/config", true},
        {"/Users/u/p/src/main.c", false},
        {"/etc/hosts", true},
        {"/Users/u/p/.env.production", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rf::isSensitiveTarget(c.path), c.sensitive) << c.path;
    }
}

TEST(V1ReadFilterRule, LongPathsAreJudgedLikeShortOnes) {
    std::string deep = "/Users/u";
    while (deep.size() < 3000) deep += "/Deep";
    EXPECT_TRUE(rf::isSensitiveTarget(deep + "/.SSH/known_hosts"));
    EXPECT_FALSE(rf::isSensitiveTarget(deep + "/file.txt"));
    EXPECT_EQ(rf::dropReason(deep + "/.git/x", "claude-code"), DropReason::noisyPath);
}

TEST(V1ReadFilterRule, DropReasons) {
    struct Case {
        const char* path;
        const char* platform;
        std::optional<DropReason> reason;
    } cases[] = {
        {"/Users/u/p/src/main.c", "claude-code", std::nullopt},
        {"/opt/data/report.csv", "claude-code", DropReason::outsideWorkspace},
        {"/Users/u/.cargo/registry/src/x/lib.rs", "claude-code", DropReason::pkgCache},
        {"/Users/u/p/.git/objects/ab", "claude-code", DropReason::noisyPath},
        {"/Users/u/.ssh/id_rsa", "", std::nullopt},  // sensitive beats no_platform
        {"/opt/x", "", DropReason::noPlatform},     // the earlier reason wins
        {"/Users/u/p/.git/hooks/pre-commit.sample", "codex", DropReason::noisyPath},
        {"/Users/u/p/.git/hooks/pre-commit", "codex", std::nullopt},
        {"/users/u/p/a.txt", "codex", DropReason::outsideWorkspace},  // roots are case-sensitive
        {"/tmp/work/a.txt", "codex", std::nullopt},
        {"/private/tmp/claude-501/x", "claude-code", DropReason::noisyPath},
        {"/Users/u/p/node_modules/x/i.js", "cursor", DropReason::pkgCache},
        {"/Users/u/p/node_modules/.env", "cursor", std::nullopt},
        {"/etc/passwd", "codex", DropReason::outsideWorkspace},
        {"/etc/sudoers", "codex", std::nullopt},
        {"", "codex", DropReason::outsideWorkspace},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rf::dropReason(c.path, c.platform), c.reason) << c.path << " [" << c.platform << "]";
    }
    EXPECT_EQ(rf::rawValue(DropReason::noPlatform), "no_platform");
    EXPECT_EQ(rf::rawValue(DropReason::outsideWorkspace), "outside_workspace");
    EXPECT_EQ(rf::rawValue(DropReason::pkgCache), "pkg_cache");
    EXPECT_EQ(rf::rawValue(DropReason::noisyPath), "noisy_path");
}
