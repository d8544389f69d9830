/*
 * Runs answer_rows over a label set inside a worker process and hands what it finds back to the
 * caller. The body loads the library, sends its path ('L'), version ('V') and init status ('I'),
 * then streams each row answer ('A') and at the end a memory-growth line ('G'). receive turns
 * these into RowsRun fields and into the on_library and on_answer callbacks, in the order the
 * messages arrive. on_library fires on 'V', after 'L' has set the path.
 */
#include "rows_worker.h"

#include <cstring>
#include <memory>

#include "conform.h"
#include "error.h"
#include "library.h"

namespace qvx_eval {

namespace dr = qvx::driver;

RowsRun answer_in_worker(const std::string& lib, const LabelSet& labels, const dr::WorkerSettings& settings,
                         const std::function<void(const std::string&, const std::string&)>& on_library,
                         const std::function<void(const RowAnswer&)>& on_answer)
{
    RowsRun run;
    const auto body = [&](dr::WorkerContext& ctx) {
        dr::CallMark& mark = ctx.mark(0);
        std::unique_ptr<dr::Library> library;
        {
            dr::MarkedCall in_call(mark, dr::Call::load, 0, 0);
            library = dr::Library::open_or_default(lib);
        }
        ctx.send('L', library->path());
        std::string version;
        {
            dr::MarkedCall in_call(mark, dr::Call::get_version, 0, 0);
            version = library->version();
        }
        ctx.send('V', printable(version));
        dr::Handle handle;
        int status;
        {
            dr::MarkedCall in_call(mark, dr::Call::init, 0, 0);
            status = handle.init(*library, dr::InitSettings());
        }
        ctx.send('I', std::to_string(status));
        if (status != 0) return;
        int64_t first = 0, calls = 0;
        answer_rows(library->calls(), handle.get(), labels, mark, [&](const RowAnswer& a) {
            // Resident memory is first taken at the first decoded answer, so growth is measured
            // from after that call, and calls - 1 counts the calls made since: 50 calls report 49.
            if (a.decoded && ++calls == 1) first = dr::resident_bytes();
            ctx.send('A', encode(a));
        });
        ctx.send('G', std::to_string(first) + " " + std::to_string(dr::resident_bytes()) + " " + std::to_string(calls - 1));
        // This MarkedCall's scope is the rest of the body, so it covers the release.
        dr::MarkedCall in_call(mark, dr::Call::release, 0, 0);
        handle.release();
    };
    const auto receive = [&](char tag, const std::string& payload) {
        switch (tag) {
        case 'L': run.path = payload; break;
        case 'V':
            run.version = payload;
            on_library(run.path, run.version);
            break;
        case 'I':
            run.init_status = std::atoi(payload.c_str());
            run.initialised = run.init_status == 0;
            break;
        case 'A': on_answer(decode_answer(payload)); break;
        case 'G': {
            long long before = 0, after = 0, calls = 0;
            // The growth line is set only when all three numbers parse; otherwise growth is left
            // unset.
            if (std::sscanf(payload.c_str(), "%lld %lld %lld", &before, &after, &calls) == 3)
                run.growth = dr::growth_line(before, after, calls);
            break;
        }
        default: break;
        }
    };
    run.end = dr::run_worker(settings, body, receive);
    if (run.end.how == dr::WorkerEnd::How::error) throw dr::Error(run.end.detail);
    // The stop line names the path the worker reported, else the library asked for, else kSoname.
    const std::string shown = !run.path.empty() ? run.path : !lib.empty() ? lib : dr::Library::kSoname;
    run.line = dr::describe(run.end, {shown});
    return run;
}

}  // namespace qvx_eval
