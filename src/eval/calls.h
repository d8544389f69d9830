// The five calls of the library under test, and the settings the checks
// initialise it with.
#ifndef QVX_EVAL_CALLS_H
#define QVX_EVAL_CALLS_H

#include "library.h"
#include "quorvix.h"

namespace qvx_eval {

using Calls = qvx::driver::Calls;

// The settings the harness initialises with: mode 10, gpuid 0, engine 201,
// max_batch 20, serialize_file "QVX".
const int kHarnessMaxBatch = 20;
qvx_param harness_param();

}  // namespace qvx_eval

#endif  // QVX_EVAL_CALLS_H
