// The images one thread hands to the library, call after call.
//
// Each thread keeps its own copy of the pixels, so threads share nothing.
// With no more inputs than the batch has slots, slot s of every call holds
// input s modulo the number of inputs, each slot its own copy. With more
// inputs, call k holds inputs k * batch .. k * batch + batch - 1 (modulo the
// number of inputs), so that the calls go through every input in turn: the
// image records are laid out as a ring unrolled once (record j describes
// input j modulo n, for j up to n + batch - 2), and call k gets the batch
// records from (k * batch) modulo n on. Nothing is written between calls.
#ifndef QVX_PERF_SLOTS_H
#define QVX_PERF_SLOTS_H

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "quorvix.h"
#include "zt_common.h"

namespace qvx::perf {

class Slots {
public:
    // Throws driver::Error when sources is empty or batch < 1.
    Slots(const std::vector<cv::Mat>& sources, int batch);
    Slots(Slots&&) = default;
    Slots& operator=(Slots&&) = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    int batch() const { return batch_; }
    // The batch image records of call k (k >= 0).
    zt_img* images(long k)
    {
        return rotating_ ? records_.data() + static_cast<size_t>((k % inputs_) * batch_ % inputs_) : records_.data();
    }
    qvx_analysis_result* results() { return results_.data(); }
    // The pixels behind record j of the ring (for checks).
    const cv::Mat& copy(size_t j) const { return copies_[j]; }

    // How many different inputs the calls 0 .. calls - 1 hand over.
    static long inputs_used(long inputs, int batch, long calls);

private:
    int batch_;
    long inputs_;
    bool rotating_;
    std::vector<cv::Mat> copies_;
    std::vector<zt_img> records_;
    std::vector<qvx_analysis_result> results_;
};

}  // namespace qvx::perf

#endif  // QVX_PERF_SLOTS_H
