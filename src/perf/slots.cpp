/*
 * Builds a thread's private pixel copies and image records so that images(k) selects call k's
 * batch without writing anything, and counts how many distinct inputs a number of calls covers.
 */
#include "slots.h"

#include <algorithm>

#include "error.h"

namespace qvx::perf {

Slots::Slots(const std::vector<cv::Mat>& sources, int batch)
    : batch_(batch), inputs_(static_cast<long>(sources.size())), rotating_(inputs_ > batch)
{
    if (sources.empty()) throw driver::Error("a batch needs at least one image");
    if (batch < 1) throw driver::Error("a batch needs at least one slot");
    const size_t n = sources.size(), b = static_cast<size_t>(batch);
    const size_t copies = rotating_ ? n : b;
    for (size_t j = 0; j < copies; ++j) copies_.push_back(sources[j % n].clone());
    const size_t records = rotating_ ? n + b - 1 : b;
    records_.resize(records);
    for (size_t j = 0; j < records; ++j) {
        cv::Mat& m = copies_[j % copies];
        records_[j].set_data(m.cols, m.rows, m.channels(), m.data);
    }
    results_.resize(b);
}

long Slots::inputs_used(long inputs, int batch, long calls)
{
    if (calls <= 0) return 0;
    if (inputs <= batch) return inputs;
    // For example, with 5 inputs and batch 2 the rotation covers every input after 3 calls, while
    // 2 calls hand over 4 inputs.
    return calls >= (inputs + batch - 1) / batch ? inputs : calls * batch;
}

}  // namespace qvx::perf
