// A qvx_perf end-to-end fixture: runs the program in a scratch tree and
// reads what it wrote there.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_util.h"

namespace qvx_test {

class PerfFixture : public ::testing::Test {
protected:
    RunResult perf(std::vector<std::string> args, const std::vector<std::string>& env = {})
    {
        args.insert(args.begin(), QVX_PERF_BIN);
        return run_program(args, tree.workdir().string(), env);
    }
    std::string file(const char* name) const { return (tree.root() / name).string(); }
    nlohmann::json read_json(const char* name) const { return nlohmann::json::parse(read_file(file(name))); }

    ScratchTree tree;
};

}  // namespace qvx_test
