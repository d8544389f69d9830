// A handle of the project's libquorvix.so for tests, and one-call analysis of
// an OpenCV image.
#ifndef QVX_TESTS_LIBRARY_HANDLE_H
#define QVX_TESTS_LIBRARY_HANDLE_H

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "quorvix.h"

namespace qvx_test {

inline qvx_param valid_param(int max_batch = 20)
{
    static char engine_name[] = "QVX";
    qvx_param p;
    p.engine = 201;
    p.max_batch = max_batch;
    p.serialize_file = engine_name;
    return p;
}

// A library handle released at the end of the test.
struct Library {
    void* handle = nullptr;
    explicit Library(int max_batch = 20) { EXPECT_EQ(qvx_init(&handle, valid_param(max_batch)), QVX_OK); }
    ~Library() { qvx_release(&handle); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// The record of a continuous 8-bit image.
inline zt_img record_of(const cv::Mat& img)
{
    zt_img rec;
    rec.set_data(img.cols, img.rows, img.channels(), img.data);
    return rec;
}

inline qvx_analysis_result analyse(const Library& lib, const cv::Mat& img)
{
    qvx_analysis_result r;
    EXPECT_EQ(qvx_process(lib.handle, record_of(img), &r), QVX_OK);
    return r;
}

}  // namespace qvx_test

#endif  // QVX_TESTS_LIBRARY_HANDLE_H
