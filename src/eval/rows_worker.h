// Running a library over labelled rows in a worker process (worker.h): the
// library is loaded, initialised with the harness's settings and called
// there; each row's answer crosses to this process as it is made.
#ifndef QVX_EVAL_ROWS_WORKER_H
#define QVX_EVAL_ROWS_WORKER_H

#include <functional>
#include <string>

#include "accuracy.h"
#include "labels.h"
#include "worker.h"

namespace qvx_eval {

struct RowsRun {
    std::string path;          // the library loaded ("" when it did not load)
    std::string version;       // its version text, printable
    bool initialised = false;  // qvx_init succeeded
    int init_status = 0;       // what qvx_init returned, when it was called
    qvx::driver::WorkerEnd end;
    std::string line;          // "" when the worker finished; else the one line saying how it ended
    std::string growth;        // "" or a warning that the library's memory grew with every call
};

// Loads lib (the default library when empty) and answers every row of
// labels, as settings say (isolated or not, the call timeout). on_library
// gets the path and version as soon as they are known, on_answer each
// row's answer in row order. A load failure, or an Error in the worker,
// throws Error.
RowsRun answer_in_worker(const std::string& lib, const LabelSet& labels, const qvx::driver::WorkerSettings& settings,
                         const std::function<void(const std::string&, const std::string&)>& on_library,
                         const std::function<void(const RowAnswer&)>& on_answer);

}  // namespace qvx_eval

#endif  // QVX_EVAL_ROWS_WORKER_H
