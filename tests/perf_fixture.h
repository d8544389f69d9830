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

    // Bad usage: exit 2, nothing on stdout, one line naming `names`, then
    // the usage line.
    static void expect_usage_error(const RunResult& r, const std::string& names)
    {
        EXPECT_EQ(r.status, 2) << names << ": " << r.err;
        const auto lines = split_lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_NE(lines[0].find(names), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("--help"), std::string::npos) << lines[1];
        EXPECT_EQ(r.out, "");
    }

    ScratchTree tree;
};

}  // namespace qvx_test
