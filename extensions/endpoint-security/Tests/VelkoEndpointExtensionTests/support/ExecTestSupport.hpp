#pragma once
// Test helpers for the exec matcher: an argument vector held in strings, with absent arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CompiledExecRules.hpp"
#include "velko/test/Numbered.hpp"

namespace velko::endpoint::testing {

class VectorArgv final : public ExecArgvSource {
public:
    VectorArgv(std::initializer_list<std::optional<std::string>> args) : args_(args) {}
    explicit VectorArgv(std::vector<std::optional<std::string>> args) : args_(std::move(args)) {}
    std::size_t argumentCount() const override { return args_.size(); }
    std::string_view argument(std::size_t index) const override {
        if (index >= args_.size() || !args_[index]) return {};
        return *args_[index];
    }

private:
    std::vector<std::optional<std::string>> args_;
};

inline ExecRuleSpec execRule(std::string id, std::vector<std::string> bins, std::vector<std::string> argv = {},
                             std::vector<std::string> tokens = {}, std::uint8_t tiers = 0,
                             std::vector<ExecIdentitySpec> identities = {},
                             ExecRuleSpec::Act act = ExecRuleSpec::Act::deny) {
    ExecRuleSpec r;
    r.id = std::move(id);
    r.act = act;
    r.bins = std::move(bins);
    r.argv = std::move(argv);
    r.tiers = tiers;
    r.identities = std::move(identities);
    r.tokens = std::move(tokens);
    return r;
}

using velko::test::numbered;

inline ExecTarget targetAt(std::string_view path) {
    ExecTarget t;
    t.path = path;
    return t;
}

}  // namespace velko::endpoint::testing
