#include "LLMHosts.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/Fixtures.hpp"
#include "velko/test/TempDir.hpp"

using namespace velko::network;
using Kind = LLMHosts::Kind;

namespace {
struct ClassifyCase {
    const char* host;
    const char* provider;  // nullptr: no LLM host
    Kind kind;
};

constexpr Kind A = Kind::api;
constexpr Kind B = Kind::browserChat;

const ClassifyCase kCases[] = {
    // Suffix rules, their bare domains and normalisation of case, blanks, port and one trailing dot.
    {"api.anthropic.com", "anthropic", A},
    {"anthropic.com", "anthropic", A},
    {"  API.Anthropic.COM. ", "anthropic", A},
    {"api.anthropic.com:443", "anthropic", A},
    {"api.anthropic.com:https", nullptr, A},
    {"api.anthropic.com:", nullptr, A},
    {"notanthropic.com", nullptr, A},
    {"api.anthropic.com.evil.example", nullptr, A},
    {"api.openai.com", "openai", A},
    {"myres.openai.azure.com", "azure", A},
    {"api.mistral.ai", "mistral", A},
    {"api2.cursor.sh", "cursor", A},
    {"server.codeium.com", "codeium", A},
    {"api.githubcopilot.com", "copilot", A},
    {"api.deepseek.com", "deepseek", A},
    {"api.groq.com", "groq", A},
    {"api.together.xyz", "together", A},
    {"api.fireworks.ai", "fireworks", A},
    {"api.cohere.com", "cohere", A},
    {"api.x.ai", "xai", A},
    {"x.ai", "xai", A},
    {"max.ai", nullptr, A},
    // Excluded vendor sites, though a suffix rule would match them.
    {"www.anthropic.com", nullptr, A},
    {"console.anthropic.com", nullptr, A},
    {"platform.openai.com", nullptr, A},
    {"auth.openai.com", nullptr, A},
    {"WWW.ANTHROPIC.COM.", nullptr, A},
    // Browser chat sites: exact names only.
    {"claude.ai", "anthropic", B},
    {"chatgpt.com", "openai", B},
    {"chat.openai.com", "openai", B},
    {"gemini.google.com", "gemini", B},
    {"bard.google.com", "gemini", B},
    {"copilot.microsoft.com", "copilot", B},
    {"perplexity.ai", "perplexity", B},
    {"www.perplexity.ai", "perplexity", B},
    {"poe.com", "poe", B},
    {"statsig.claude.ai", nullptr, A},
    {"ab.chatgpt.com", nullptr, A},
    // Variable subdomain rule.
    {"bedrock-runtime.amazonaws.com", "bedrock", A},
    {"bedrock-runtime.us-east-1.amazonaws.com", "bedrock", A},
    {"bedrock-runtime.fips.us-west-2.amazonaws.com", "bedrock", A},
    {"bedrock-runtimex.us-east-1.amazonaws.com", nullptr, A},
    {"bedrock-runtime.us-east-1.amazonaws.co", nullptr, A},
    {"bedrock-runtime.notamazonaws.com", nullptr, A},
    {"s3.amazonaws.com", nullptr, A},
    // Domain rules.
    {"generativelanguage.googleapis.com", "gemini", A},
    {"aiplatform.googleapis.com", "gemini", A},
    {"v1.gemini.googleapis.com", "gemini", A},
    {"vertexai.googleapis.com", "gemini", A},
    {"copilot-proxy.githubusercontent.com", "copilot", A},
    {"api.tabnine.com", "tabnine", A},
    {"tabnine.com", "tabnine", A},
    {"xtabnine.com", nullptr, A},
    {"sourcegraph.com", "sourcegraph", A},
    // Hyphen-region rule.
    {"us-central1-aiplatform.googleapis.com", "gemini", A},
    {"europe-west4-aiplatform.googleapis.com", "gemini", A},
    {"-aiplatform.googleapis.com", nullptr, A},
    {"a.us-aiplatform.googleapis.com", nullptr, A},
    {"us-central1-aiplatformx.googleapis.com", nullptr, A},
    {"cloudcode-pa.googleapis.com", nullptr, A},
    {"oauth2.googleapis.com", nullptr, A},
    // Unacceptable host texts.
    {"", nullptr, A},
    {"   ", nullptr, A},
    {"api.anthropic.com/v1", nullptr, A},
    {"user@api.anthropic.com", nullptr, A},
    {"api .anthropic.com", nullptr, A},
    {"api\\anthropic.com", nullptr, A},
    {"-api.anthropic.com", nullptr, A},
    {".api.anthropic.com", nullptr, A},
    {"api..anthropic.com", nullptr, A},
    {"api.anthropic.com..", nullptr, A},
    {"[::1]:443", nullptr, A},
    {"::ffff:1.2.3.4", nullptr, A},
    {"2001:db8::1", nullptr, A},
    {"example.com", nullptr, A},
};
}  // namespace

TEST(LLMHosts, ClassifiesByTheRuleTablesAndRejectsNearMisses) {
    for (const auto& c : kCases) {
        auto got = LLMHosts::classify(c.host);
        if (c.provider == nullptr) {
            EXPECT_FALSE(got.has_value()) << "'" << c.host << "' -> " << (got ? got->provider : "");
        } else {
            ASSERT_TRUE(got.has_value()) << "'" << c.host << "'";
            EXPECT_EQ(got->provider, c.provider) << c.host;
            EXPECT_EQ(got->kind, c.kind) << c.host;
        }
    }
}

TEST(LLMHosts, NormalizeHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"  Api.Example.COM.\n", "api.example.com"},
        {"[2001:db8::1]:8443", ""},  // brackets go, the bare address keeps its colons and is refused
        {"[example.com]:443", "example.com"},
        {"example.com:8080", "example.com"},
        {"example.com:80a", ""},
        {"example.com:", ""},
        {"a::b:1", ""},
        {"example.com.", "example.com"},
        {"example.com..", "example.com."},  // only one trailing dot goes
        {".", ""},
        {"-x.com", ""},
        {"x/y", ""},
        {"x\ty", ""},
        {"127.0.0.1:443", "127.0.0.1"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(LLMHosts::normalizeHost(in), out) << "'" << in << "'";
}

TEST(LLMHosts, LoopbackAgreesWithPythonIpaddress) {
    const char* inputs[] = {"127.0.0.1", "127.255.255.254", "127.0.0.0", "126.255.255.255", "128.0.0.1",
                            "10.0.0.1",  "0.0.0.0",         "::1",       "::",              "::2",
                            "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "::ffff:127.9.8.7", "::ffff:10.0.0.1",
                            "::ffff:7f00:1", "::127.0.0.1", "fe80::1", "2001:db8::1", "localhost", "LocalHost",
                            "localhost.", "localhost6", "example.com", "127.1", "1.2.3.4.5", " 127.0.0.1"};
    std::ostringstream in;
    for (auto s : inputs) in << s << '\n';
    const char* script =
        "import ipaddress,sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    try:\n"
        "        a = ipaddress.ip_address(line)\n"
        "        r = a.is_loopback or (a.version == 6 and a.ipv4_mapped is not None and a.ipv4_mapped.is_loopback)\n"
        "    except ValueError:\n"
        "        r = line.lower() == 'localhost'\n"
        "    print(1 if r else 0)\n";
    velko::test::TempDir dir("velko-ne-test");
    const std::string path = dir.file("loop.py");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script, f);
    fclose(f);
    std::string out = velko::network::test::runCommand("python3 " + path, in.str());
    std::istringstream lines(out);
    std::string line;
    for (auto s : inputs) {
        ASSERT_TRUE(std::getline(lines, line)) << s;
        EXPECT_EQ(isLoopbackAddress(s), line == "1") << "'" << s << "'";
    }
    EXPECT_FALSE(isLoopbackAddress(""));
    EXPECT_FALSE(isLoopbackAddress(std::string_view("127.0.0.1\0x", 11)));
}
