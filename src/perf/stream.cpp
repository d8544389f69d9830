#include "stream.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "error.h"

namespace qvx::perf {

namespace {

using json = nlohmann::json;

// The head of a block or thread-end message.
struct BlockHead {
    int32_t point;
    int32_t thread;
};
struct ThreadEnd {
    int32_t point;
    int32_t thread;
    int64_t begin_ns;
    int64_t end_ns;
};

}  // namespace

void BlockSender::describe(const RunDescription& run, const Plan& plan)
{
    ++point_;
    json workers = json::array();
    for (const Workers& w : run.workers) workers.push_back({w.count, w.source});
    std::vector<int> copies(run.private_copies.begin(), run.private_copies.end());
    const json j = {{"point", point_},     {"batch", plan.batch}, {"threads", plan.threads},
                    {"paths", run.library_paths}, {"sha256", run.sha256},
                    {"versions", run.versions}, {"private_copies", copies}, {"workers", workers},
                    {"inputs", run.inputs}};
    ctx_.send(kDescribeTag, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void BlockSender::pending(const std::string& temp_path) { ctx_.send(kPendingTag, temp_path); }

void BlockSender::block(int thread, const CallRecord* calls, size_t n)
{
    std::string message(sizeof(BlockHead) + n * sizeof(CallRecord), '\0');
    const BlockHead head{point_, thread};
    std::memcpy(&message[0], &head, sizeof head);
    std::memcpy(&message[sizeof head], calls, n * sizeof(CallRecord));
    ctx_.send(kBlockTag, message);
}

void BlockSender::thread_end(int thread, int64_t timed_begin_ns, int64_t timed_end_ns)
{
    const ThreadEnd end{point_, thread, timed_begin_ns, timed_end_ns};
    ctx_.send(kThreadEndTag, &end, sizeof end);
}

ReceivedRun::~ReceivedRun() = default;

ReceivedRun::Point& ReceivedRun::point(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= points_.size() || !points_[static_cast<size_t>(index)].stats)
        throw driver::Error("the worker sent records of a point it did not describe");
    return points_[static_cast<size_t>(index)];
}

bool ReceivedRun::receive(char tag, const std::string& payload)
{
    if (tag == kDescribeTag) {
        const json j = json::parse(payload);
        const int index = j.at("point").get<int>();
        if (index < 0) throw driver::Error("the worker described a point of index " + std::to_string(index));
        if (static_cast<size_t>(index) >= points_.size()) points_.resize(static_cast<size_t>(index) + 1);
        Point& p = points_[static_cast<size_t>(index)];
        p.run.options = &options_;
        p.run.library_paths = j.at("paths").get<std::vector<std::string>>();
        p.run.sha256 = j.at("sha256").get<std::vector<std::string>>();
        p.run.versions = j.at("versions").get<std::vector<std::string>>();
        for (const int c : j.at("private_copies").get<std::vector<int>>()) p.run.private_copies.push_back(c != 0);
        for (const json& w : j.at("workers")) p.run.workers.push_back({w.at(0).get<int>(), w.at(1).get<std::string>()});
        p.run.inputs = j.at("inputs").get<std::vector<std::string>>();
        p.plan = options_.plan;
        p.plan.batch = j.at("batch").get<int>();
        p.plan.threads = j.at("threads").get<int>();
        const int threads = p.plan.threads;
        if (threads < 1 || p.plan.batch < 1) throw driver::Error("the worker described a point without threads");
        p.stats = std::make_unique<Statistics>(p.run.library_paths.size(), threads, p.plan.batch);
        p.first_start_ns.assign(static_cast<size_t>(threads), -1);
        p.last_end_ns.assign(static_cast<size_t>(threads), -1);
        p.ended.assign(static_cast<size_t>(threads), false);
        if (is_sweep(options_)) return true;  // its --csv is the table of points
        p.csv_path = options_.csv;
        if (p.csv_path.empty() && (!options_.plot.empty() || !options_.html.empty())) {
            p.scratch = std::make_unique<driver::TempDir>("qvx-perf-calls", "the plot's calls");
            p.csv_path = (p.scratch->path() / "calls.csv").string();
        }
        if (!p.csv_path.empty()) p.csv = std::make_unique<CsvWriter>(p.csv_path, threads);
        return true;
    }
    if (tag == kBlockTag) {
        BlockHead head{};
        if (payload.size() < sizeof head || (payload.size() - sizeof head) % sizeof(CallRecord) != 0)
            throw driver::Error("the worker sent a block of " + std::to_string(payload.size()) + " bytes");
        std::memcpy(&head, payload.data(), sizeof head);
        Point& p = point(head.point);
        if (head.thread < 0 || head.thread >= p.plan.threads)
            throw driver::Error("the worker sent a block of thread " + std::to_string(head.thread));
        const size_t n = (payload.size() - sizeof head) / sizeof(CallRecord);
        std::vector<CallRecord> calls(n);
        std::memcpy(static_cast<void*>(calls.data()), payload.data() + sizeof head, n * sizeof(CallRecord));
        p.stats->block(head.thread, calls.data(), n);
        if (p.csv) p.csv->block(head.thread, calls.data(), n);
        const size_t t = static_cast<size_t>(head.thread);
        for (const CallRecord& c : calls) {
            if (c.warmup) continue;
            if (p.first_start_ns[t] < 0) p.first_start_ns[t] = c.start_ns;
            p.last_end_ns[t] = c.start_ns + c.duration_ns;
        }
        return true;
    }
    if (tag == kThreadEndTag) {
        ThreadEnd end{};
        if (payload.size() != sizeof end) throw driver::Error("the worker sent a thread end of the wrong size");
        std::memcpy(&end, payload.data(), sizeof end);
        Point& p = point(end.point);
        if (end.thread < 0 || end.thread >= p.plan.threads)
            throw driver::Error("the worker sent the end of thread " + std::to_string(end.thread));
        p.stats->thread_end(end.thread, end.begin_ns, end.end_ns);
        p.ended[static_cast<size_t>(end.thread)] = true;
        return true;
    }
    if (tag == kPendingTag) {
        pending_.push_back(payload);
        return true;
    }
    return false;
}

void ReceivedRun::close()
{
    for (Point& p : points_) {
        if (!p.stats) continue;
        for (size_t t = 0; t < p.ended.size(); ++t) {
            if (p.ended[t] || p.first_start_ns[t] < 0) continue;
            p.stats->thread_end(static_cast<int>(t), p.first_start_ns[t], p.last_end_ns[t]);
            p.ended[t] = true;
        }
    }
}

void ReceivedRun::remove_pending()
{
    // In the order sent: a file before the scratch directory that holds it.
    for (const std::string& path : pending_) std::remove(path.c_str());
    pending_.clear();
}

}  // namespace qvx::perf
