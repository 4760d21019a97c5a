#include "LLMHosts.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velko::network {

namespace {

using Kind = LLMHosts::Kind;

// Host tables. Configuration data: edit the rows, keep the order (first match wins).
struct HostRow {
    std::string_view host;
    std::string_view provider;
};
struct SuffixRow {
    std::string_view suffix;  // begins with "."
    std::string_view provider;
    Kind kind;
};
struct VariableSubdomainRow {
    std::string_view prefix;
    std::string_view domain;
    std::string_view provider;
    Kind kind;
};
struct DomainRow {
    std::string_view domain;
    std::string_view provider;
    Kind kind;
};
struct HyphenRegionRow {
    std::string_view service;
    std::string_view domain;
    std::string_view provider;
    Kind kind;
};

// Web-site, console, platform and sign-in hosts of the two vendors whose API domains the first two
// suffix rules cover: they are no API hosts.
constexpr std::array<std::string_view, 4> excludedHosts{
    "www.anthropic.com",
    "console.anthropic.com",
    "platform.openai.com",
    "auth.openai.com",
};

constexpr std::array<HostRow, 9> browserChatHosts{{
    {"claude.ai", "anthropic"},
    {"chatgpt.com", "openai"},
    {"chat.openai.com", "openai"},
    {"gemini.google.com", "gemini"},
    {"bard.google.com", "gemini"},
    {"copilot.microsoft.com", "copilot"},
    {"perplexity.ai", "perplexity"},
    {"www.perplexity.ai", "perplexity"},
    {"poe.com", "poe"},
}};

constexpr std::array<SuffixRow, 13> suffixRules{{
    {".anthropic.com", "anthropic", Kind::api},
    {".openai.com", "openai", Kind::api},
    {".openai.azure.com", "azure", Kind::api},
    {".mistral.ai", "mistral", Kind::api},
    {".cursor.sh", "cursor", Kind::api},
    {".codeium.com", "codeium", Kind::api},
    {".githubcopilot.com", "copilot", Kind::api},
    {".deepseek.com", "deepseek", Kind::api},
    {".groq.com", "groq", Kind::api},
    {".together.xyz", "together", Kind::api},
    {".fireworks.ai", "fireworks", Kind::api},
    {".cohere.com", "cohere", Kind::api},
    {".x.ai", "xai", Kind::api},
}};

constexpr VariableSubdomainRow variableSubdomainRule{"bedrock-runtime", "amazonaws.com", "bedrock", Kind::api};

constexpr std::array<DomainRow, 7> domainRules{{
    {"generativelanguage.googleapis.com", "gemini", Kind::api},
    {"aiplatform.googleapis.com", "gemini", Kind::api},
    {"gemini.googleapis.com", "gemini", Kind::api},
    {"vertexai.googleapis.com", "gemini", Kind::api},
    {"copilot-proxy.githubusercontent.com", "copilot", Kind::api},
    {"tabnine.com", "tabnine", Kind::api},
    {"sourcegraph.com", "sourcegraph", Kind::api},
}};

constexpr HyphenRegionRow hyphenRegionRule{"aiplatform", "googleapis.com", "gemini", Kind::api};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool equalsOrSubdomainOf(std::string_view h, std::string_view domain) {
    if (h == domain) return true;
    return h.size() > domain.size() && endsWith(h, domain) && h[h.size() - domain.size() - 1] == '.';
}

LLMHosts::Classification make(std::string_view provider, Kind kind) {
    return LLMHosts::Classification{std::string(provider), kind};
}

}  // namespace

std::string_view kindName(LLMHosts::Kind kind) { return kind == Kind::api ? "api" : "browser_chat"; }

std::string LLMHosts::normalizeHost(std::string_view input) {
    while (!input.empty() && isBlank(input.front())) input.remove_prefix(1);
    while (!input.empty() && isBlank(input.back())) input.remove_suffix(1);
    std::string s(input);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (s.empty()) return {};
    if (s.find_first_of("/\\@ \t\r\n") != std::string::npos) return {};

    auto close = s.rfind(']');
    if (s.front() == '[' && close != std::string::npos && close >= 1) {
        s = s.substr(1, close - 1);
    } else if (s.find(':') != std::string::npos && s.find("::") == std::string::npos) {
        auto colon = s.rfind(':');
        std::string_view tail = std::string_view(s).substr(colon + 1);
        bool numeric =
            !tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric) s.resize(colon);
    }
    if (!s.empty() && s.back() == '.') s.pop_back();

    if (s.empty() || s.find("..") != std::string::npos || s.find(':') != std::string::npos || s.front() == '.' ||
        s.front() == '-') {
        return {};
    }
    return s;
}

std::optional<LLMHosts::Classification> LLMHosts::classify(std::string_view host) {
    const std::string h = normalizeHost(host);
    if (h.empty()) return std::nullopt;
    if (std::find(excludedHosts.begin(), excludedHosts.end(), h) != excludedHosts.end()) return std::nullopt;

    for (const auto& row : browserChatHosts) {
        if (h == row.host) return make(row.provider, Kind::browserChat);
    }
    for (const auto& row : suffixRules) {
        if (endsWith(h, row.suffix) || h == row.suffix.substr(1)) return make(row.provider, row.kind);
    }
    {
        const auto& row = variableSubdomainRule;
        std::string_view hv(h);
        if (hv.size() > row.prefix.size() && hv.substr(0, row.prefix.size()) == row.prefix &&
            hv[row.prefix.size()] == '.') {
            std::string_view rest = hv.substr(row.prefix.size() + 1);
            if (equalsOrSubdomainOf(rest, row.domain)) return make(row.provider, row.kind);
        }
    }
    for (const auto& row : domainRules) {
        if (equalsOrSubdomainOf(h, row.domain)) return make(row.provider, row.kind);
    }
    {
        const auto& row = hyphenRegionRule;
        std::string_view hv(h);
        if (hv.size() > row.domain.size() + 1 && endsWith(hv, row.domain) &&
            hv[hv.size() - row.domain.size() - 1] == '.') {
            std::string_view label = hv.substr(0, hv.size() - row.domain.size() - 1);
            std::string tail = "-" + std::string(row.service);
            if (!label.empty() && label.find('.') == std::string_view::npos && endsWith(label, tail) &&
                label.size() > tail.size()) {
                return make(row.provider, row.kind);
            }
        }
    }
    return std::nullopt;
}

bool isLoopbackAddress(std::string_view text) {
    if (text.empty()) return false;
    // inet_pton needs a terminated string; an embedded zero byte makes it no address.
    if (text.find('\0') != std::string_view::npos || text.size() > 255) {
        return false;
    }
    const std::string s(text);
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    if (inet_pton(AF_INET6, s.c_str(), v6) != 1) {
        return s.size() == 9 && std::equal(s.begin(), s.end(), "localhost", [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
               });
    }
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6, loop6, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6, mapped, 12) == 0 && v6[12] == 127;
}

}  // namespace velko::network
