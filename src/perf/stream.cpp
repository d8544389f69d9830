/*
 * Carries a worker's measurements to the parent as tagged messages. BlockSender sends JSON
 * descriptions of points and loads, and raw binary messages made of a fixed head followed by an
 * array of records. ReceivedRun decodes them: a point's blocks feed its Statistics and optional
 * CSV, and a load's records feed its QueueStats. Describing messages must come before the records
 * that name their point or load. The receiver checks indices and message sizes and throws
 * driver::Error on anything inconsistent. close() and Load::finish() settle threads and loads that
 * stopped without their end messages.
 */
#include "stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "error.h"
#include "openloop_options.h"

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

// The head of a records message.
struct RecordsHead {
    int32_t load;
    int32_t unused;
    int64_t now_ns;
};
struct LoadEnd {
    int32_t load;
    int32_t unused;
    int64_t end_ns;
    int64_t dispatched;
    int64_t max_queue;
};

// A message of a head and n items, as one string.
template <class Head, class Item>
std::string message_of(const Head& head, const Item* items, size_t n)
{
    // The head and items are copied byte for byte, so the receiving side must read them with the
    // same type layouts.
    std::string message(sizeof head + n * sizeof(Item), '\0');
    std::memcpy(&message[0], &head, sizeof head);
    if (n > 0) std::memcpy(&message[sizeof head], items, n * sizeof(Item));
    return message;
}

// Reads such a message into head and items; throws, naming what, when its
// size is not one.
template <class Head, class Item>
void read_message(const std::string& payload, Head& head, std::vector<Item>& items, const char* what)
{
    // A payload must hold the head plus a whole number of items. With an 8-byte head and a 24-byte
    // item, 80 bytes decode as 3 items, while 81 bytes throw.
    if (payload.size() < sizeof head || (payload.size() - sizeof head) % sizeof(Item) != 0)
        throw driver::Error(std::string("the worker sent ") + what + " of " + std::to_string(payload.size()) + " bytes");
    std::memcpy(&head, payload.data(), sizeof head);
    items.resize((payload.size() - sizeof head) / sizeof(Item));
    // The cast to void* allows memcpy into the item vector's storage.
    if (!items.empty()) std::memcpy(static_cast<void*>(items.data()), payload.data() + sizeof head, items.size() * sizeof(Item));
}

}  // namespace

std::vector<int64_t> LoadPlan::arrivals() const { return arrival_times(rate, count, arrival, seed); }

void BlockSender::describe_load(const LoadPlan& l)
{
    // Each description advances load_, and later warm-up, records and end messages carry that
    // index.
    ++load_;
    const json j = {{"load", load_},           {"combination", l.combination}, {"step", l.step},
                    {"rate", l.rate},          {"count", l.count},             {"arrival", static_cast<int>(l.arrival)},
                    {"seed", l.seed},          {"batch", l.rule.batch},        {"max_delay_ns", l.rule.max_delay_ns},
                    {"handles", l.handles},    {"percentile", l.percentile}};
    ctx_.send(kLoadTag, j.dump());
}

void BlockSender::warmed_up(const std::vector<double>& warmup_ms)
{
    // The head is only the load index, followed by the warm-up times as doubles.
    ctx_.send(kWarmUpTag, message_of(int32_t{load_}, warmup_ms.data(), warmup_ms.size()));
}

void BlockSender::records(const BatchRecord* r, size_t n, int64_t now_ns)
{
    ctx_.send(kRecordsTag, message_of(RecordsHead{load_, 0, now_ns}, r, n));
}

void BlockSender::load_end(const OpenLoopEnd& end)
{
    const LoadEnd e{load_, 0, end.end_ns, end.dispatched, end.max_queue};
    // A load end is a single fixed-size struct with no item array.
    ctx_.send(kLoadEndTag, &e, sizeof e);
}

void BlockSender::describe(const RunDescription& run, const Plan& plan)
{
    // Blocks and thread ends sent after this carry the new point index.
    ++point_;
    json workers = json::array();
    for (const Workers& w : run.workers) workers.push_back({w.count, w.source});
    std::vector<int> copies(run.private_copies.begin(), run.private_copies.end());
    const json j = {{"point", point_},     {"batch", plan.batch}, {"threads", plan.threads},
                    {"paths", run.library_paths}, {"sha256", run.sha256},
                    {"versions", run.versions}, {"private_copies", copies}, {"workers", workers},
                    {"inputs", run.inputs}};
    // Invalid UTF-8 in paths or names is replaced instead of making dump() throw.
    ctx_.send(kDescribeTag, j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void BlockSender::pending(const std::string& temp_path) { ctx_.send(kPendingTag, temp_path); }

void BlockSender::block(int thread, const CallRecord* calls, size_t n)
{
    ctx_.send(kBlockTag, message_of(BlockHead{point_, thread}, calls, n));
}

void BlockSender::thread_end(int thread, int64_t timed_begin_ns, int64_t timed_end_ns)
{
    const ThreadEnd end{point_, thread, timed_begin_ns, timed_end_ns};
    ctx_.send(kThreadEndTag, &end, sizeof end);
}

ReceivedRun::~ReceivedRun() = default;

ReceivedRun::Point& ReceivedRun::point(int index)
{
    // A point exists only once a description has given it Statistics. Open-loop points never get
    // any, so their blocks are rejected here.
    if (index < 0 || static_cast<size_t>(index) >= points_.size() || !points_[static_cast<size_t>(index)].stats)
        throw driver::Error("the worker sent records of a point it did not describe");
    return points_[static_cast<size_t>(index)];
}

ReceivedRun::Load& ReceivedRun::load(int index)
{
    if (index < 0 || static_cast<size_t>(index) >= loads_.size() || !loads_[static_cast<size_t>(index)])
        throw driver::Error("the worker sent records of a load it did not describe");
    Load& l = *loads_[static_cast<size_t>(index)];
    // After its end a load has freed its arrivals and statistics, so any later record for it is an
    // error.
    if (l.ended) throw driver::Error("the worker sent records of a load after its end");
    return l;
}

bool ReceivedRun::receive_load(char tag, const std::string& payload)
{
    if (tag == kLoadTag) {
        const json j = json::parse(payload);
        const int index = j.at("load").get<int>();
        // Loads must be described in order, each index equal to the number of loads described so
        // far.
        if (index < 0 || static_cast<size_t>(index) != loads_.size())
            throw driver::Error("the worker described load " + std::to_string(index) + " out of turn");
        auto l = std::make_unique<Load>();
        LoadPlan& p = l->plan;
        p.combination = j.at("combination").get<int>();
        p.step = j.at("step").get<int>();
        p.rate = j.at("rate").get<double>();
        p.count = j.at("count").get<long>();
        p.arrival = static_cast<Arrival>(j.at("arrival").get<int>());
        p.seed = j.at("seed").get<uint64_t>();
        p.rule.batch = j.at("batch").get<int>();
        p.rule.max_delay_ns = j.at("max_delay_ns").get<int64_t>();
        p.handles = j.at("handles").get<int>();
        p.percentile = j.at("percentile").get<double>();
        if (p.handles < 1 || p.rule.batch < 1) throw driver::Error("the worker described a load without handles");
        // The arrival schedule is recomputed here from rate, count, arrival and seed, so only
        // these parameters travel in the message.
        l->arrivals = p.arrivals();
        l->stats = std::make_unique<QueueStats>(l->arrivals, p.rule, p.handles, p.percentile);
        l->answered.assign(l->arrivals.size(), false);
        loads_.push_back(std::move(l));
        return true;
    }
    if (tag == kWarmUpTag) {
        int32_t index = 0;
        std::vector<double> times;
        read_message(payload, index, times, "warm-up times");
        load(index).warmup_ms = std::move(times);
        return true;
    }
    if (tag == kRecordsTag) {
        RecordsHead head{};
        std::vector<BatchRecord> records;
        read_message(payload, head, records, "records");
        Load& l = load(head.load);
        const long n = static_cast<long>(l.arrivals.size());
        for (const BatchRecord& r : records) {
            if (r.first < 0 || r.count < 1 || r.first + r.count > n)
                throw driver::Error("the worker sent a record of images beyond its load");
            l.stats->add(r);
            // answered marks each image index of the batch. records_to is one past the highest
            // index seen, which Load::finish() uses as the number dispatched.
            for (long k = r.first; k < r.first + r.count; ++k) l.answered[static_cast<size_t>(k)] = true;
            l.records_to = std::max(l.records_to, r.first + r.count);
            l.in_records += r.count;
            // The queue at batch start is the number of arrivals at or before its start minus its
            // first image. For arrivals 0, 10, 20, 30 and a batch with first 1 starting at 25,
            // upper_bound gives 3, so 2 images were waiting.
            const long arrived = static_cast<long>(
                std::upper_bound(l.arrivals.begin(), l.arrivals.end(), r.start_ns) - l.arrivals.begin());
            l.queue_seen = std::max(l.queue_seen, arrived - r.first);
        }
        l.now_ns = std::max(l.now_ns, head.now_ns);
        return true;
    }
    if (tag == kLoadEndTag) {
        LoadEnd e{};
        if (payload.size() != sizeof e) throw driver::Error("the worker sent a load end of the wrong size");
        std::memcpy(&e, payload.data(), sizeof e);
        Load& l = load(e.load);
        // The worker's own maximum queue is added to the maximum seen from records before the
        // figures are finished.
        l.stats->saw_queue(static_cast<long>(e.max_queue));
        l.figures = l.stats->finish(e.end_ns, static_cast<long>(e.dispatched), l.plan.rate);
        l.end_ns = e.end_ns;
        l.ended = true;
        // The per-image state is freed once the figures exist.
        l.stats.reset();
        l.arrivals = {};
        l.answered = {};
        return true;
    }
    return false;
}

void ReceivedRun::Load::finish()
{
    // A load that ended normally, or whose figures are already finished, is left alone.
    if (ended || !stats) return;
    end_ns = std::max<int64_t>(now_ns, 0);
    // Only images below records_to count as lost, each marked at the last time the worker
    // reported.
    for (long k = 0; k < records_to; ++k)
        if (!answered[static_cast<size_t>(k)]) stats->lost(k, now_ns);
    stats->saw_queue(queue_seen);
    figures = stats->finish(now_ns, records_to, plan.rate);
    stats.reset();
}

bool ReceivedRun::receive(char tag, const std::string& payload)
{
    if (receive_load(tag, payload)) return true;
    if (tag == kDescribeTag) {
        const json j = json::parse(payload);
        const int index = j.at("point").get<int>();
        if (index < 0) throw driver::Error("the worker described a point of index " + std::to_string(index));
        // Points may be described in any order; the vector grows to fit, and a described index
        // overwrites that slot.
        if (static_cast<size_t>(index) >= points_.size()) points_.resize(static_cast<size_t>(index) + 1);
        Point& p = points_[static_cast<size_t>(index)];
        // The point keeps a pointer to options_, so it must not outlive this ReceivedRun.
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
        // The open loop's figures come from its loads.
        if (open_loop_mode(options_.open)) return true;
        p.stats = std::make_unique<Statistics>(p.run.library_paths.size(), threads, p.plan.batch);
        p.first_start_ns.assign(static_cast<size_t>(threads), -1);
        p.last_end_ns.assign(static_cast<size_t>(threads), -1);
        p.ended.assign(static_cast<size_t>(threads), false);
        // A sweep gets statistics for each point but no per-call CSV.
        if (is_sweep(options_)) return true;  // its --csv is the table of points
        p.csv_path = options_.csv;
        if (p.csv_path.empty() && (!options_.plot.empty() || !options_.html.empty())) {
            // When a plot or HTML report is requested without --csv, the calls are written to a
            // temporary directory instead.
            p.scratch = std::make_unique<driver::TempDir>("qvx-perf-calls", "the plot's calls");
            p.csv_path = (p.scratch->path() / "calls.csv").string();
        }
        if (!p.csv_path.empty()) p.csv = std::make_unique<CsvWriter>(p.csv_path, threads);
        return true;
    }
    if (tag == kBlockTag) {
        BlockHead head{};
        std::vector<CallRecord> calls;
        read_message(payload, head, calls, "a block");
        Point& p = point(head.point);
        if (head.thread < 0 || head.thread >= p.plan.threads)
            throw driver::Error("the worker sent a block of thread " + std::to_string(head.thread));
        const size_t n = calls.size();
        p.stats->block(head.thread, calls.data(), n);
        if (p.csv) p.csv->block(head.thread, calls.data(), n);
        const size_t t = static_cast<size_t>(head.thread);
        // Only timed calls update the span kept for close().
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

// A thread that sent timed calls but no thread end gets an end covering its first call's start to
// its last call's end. Threads with no timed calls are skipped.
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
