#pragma once
// Recognition of AI coding agents from a process image: code-signing identity first, then the
// executable's file name and path, then the script an interpreter runs. Pure and stateless: the
// tables are immutable and built once, so any thread may call match() at any time.
#include <string>
#include <string_view>
#include <vector>

namespace velko::endpoint::AgentSignatures {

// One row of the code-signing table.
struct SigningIdentity {
    std::string platform;
    std::string teamID;
    std::vector<std::string> signingIDs;
    bool teamIDSufficient = false;
};

// One row of the name-and-path table.
struct Signature {
    std::string platform;
    std::vector<std::string> processNames;  // compared without regard to case
    std::vector<std::string> pathPatterns;  // searched for, case-sensitively, in the path
};

struct MatchResult {
    bool matched = false;
    std::string platform;
    std::string reason;  // "code_signing", "process_path", "arg_match", "parent_is_agent" or ""
    bool operator==(const MatchResult&) const = default;
};

// The tables, in tie-break order.
const std::vector<SigningIdentity>& signingIdentities();
const std::vector<Signature>& signatures();
// File-name prefixes (lower case) that mark an interpreter whose arguments are searched.
const std::vector<std::string>& interpreterPrefixes();

// Classifies one process. `path` is the executable's full path, `args` its argument vector with
// argument 0. Strings are UTF-8; invalid sequences count as U+FFFD. Never fails.
// An interpreter's arguments are searched for each row's entries in table order, with no
// boundary rule; an entry's occurrence does not count where a longer entry of any row that holds
// it occurs around it ("code" inside "codex" is codex's, not vscode's, while "amp" inside
// "example" still counts).
MatchResult match(std::string_view signingID, std::string_view teamID, std::string_view path,
                  const std::vector<std::string>& args, bool parentIsAgent);

// Helpers, exposed for the tests and the callers that need the same rules.
// The last path component, trailing slashes ignored ("/" for a path of slashes only).
std::string_view fileName(std::string_view path);
// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);

}  // namespace velko::endpoint::AgentSignatures
