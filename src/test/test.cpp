// The test and benchmark harness of libquorvix.so.
//
// qvx_batch_test times 1000 batch calls over 20 copies of one test image and
// prints every cost, the average and the indices of the last call.
// qvx_one_result analyses ten numbered images one at a time and prints their
// attributes as GBK text through the label tables below.
//
// Built twice from this file: qvx_test runs the benchmark, qvx_report (with
// QVX_RUN_REPORT defined) runs the report. Both exit 0 after a clean run and
// 1 when the library failed to initialise, an image failed to decode, a
// library call returned a non-zero status or a class index out of range, or
// the library ended the process itself or wrote past the results it was
// given (guard bytes lie behind every results array). Neither takes
// arguments: given any, they print one usage line and exit 2 without running.
//
// Every line is flushed as it is printed, so that a library that crashes
// the process leaves what was printed before in a file or a pipe.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "quorvix.h"
#include "results.h"
#include "zt_common.h"

#include "qvx_image_root.h"

// Path format of the report's images: a fixed absolute directory, then the
// numbered file.
#define QVX_REPORT_PATH_FORMAT QVX_IMAGE_ROOT "/data/QuorvixImageData/%d.jpg"

static_assert(sizeof(QVX_IMAGE_ROOT "/data/QuorvixImageData/0.jpg") <= 260,
              "QVX_IMAGE_ROOT is too long for the report's 260-byte path buffer");

namespace {

// ---- Attribute label tables ------------------------------------------------
// One table per attribute position, in position order; entry k is the text of
// class k. The texts are GBK bytes (code page 936), printed without conversion.

const int QVX_SEC_INDEX_SIZE[QVX_ATTRI_INDEX_SIZE] = {3, 2, 2, 2, 6, 5, 4, 2, 3, 3, 5, 3, 2, 2};

const std::string head[3] = {
    "\xB3\xA4\xB7\xA2",  // 长发
    "\xB6\xCC\xB7\xA2",  // 短发
    "\xC6\xE4\xCB\xFB",  // 其他
};
const std::string eye[2] = {
    "\xCE\xB4\xB4\xF7\xD1\xDB\xBE\xB5",  // 未戴眼镜
    "\xB4\xF7\xD1\xDB\xBE\xB5",          // 戴眼镜
};
const std::string mouth[2] = {
    "\xCE\xB4\xB4\xF7\xBF\xDA\xD5\xD6",  // 未戴口罩
    "\xB4\xF7\xBF\xDA\xD5\xD6",          // 戴口罩
};
const std::string weibo[2] = {
    "\xCE\xB4\xB4\xF7\xCE\xA7\xBD\xED",  // 未戴围巾
    "\xB4\xF7\xCE\xA7\xBD\xED",          // 戴围巾
};
const std::string up[6] = {
    "\x54\xD0\xF4\x2F\xB1\xB3\xD0\xC4",  // T恤/背心
    "\xB3\xC4\xC9\xC0",                  // 衬衫
    "\xC3\xAB\xD2\xC2",                  // 毛衣
    "\xD3\xF0\xC8\xDE\xB7\xFE\x2F\xB4\xF3\xD2\xC2\x2F\xB7\xE7\xD2\xC2\x2F"
    "\xCD\xE2\xCC\xD7\x2F\xBC\xD0\xBF\xCB\x2F\xCE\xF7\xB7\xFE",  // 羽绒服/大衣/风衣/外套/夹克/西服
    "\xC1\xAC\xD2\xC2\xC8\xB9",  // 连衣裙
    "\xC6\xE4\xCB\xFB",          // 其他
};
const std::string up_color[5] = {
    "\xBA\xDA",          // 黑
    "\xB0\xD7",          // 白
    "\xBA\xEC",          // 红
    "\xB6\xE0\xC9\xAB",  // 多色
    "\xC6\xE4\xCB\xFB",  // 其他
};
const std::string clothing_text[4] = {
    "\xB4\xBF\xC9\xAB",                  // 纯色
    "\xCB\xE9\xBB\xA8\x2F\xC6\xE4\xCB\xFB",  // 碎花/其他
    "\xCC\xF5\xCE\xC6",                  // 条纹
    "\xB8\xF1\xD7\xD3",                  // 格子
};
const std::string bao[2] = {
    "\xCE\xDE\xB0\xFC",  // 无包
    "\xB1\xB3\xB0\xFC",  // 背包
};
const std::string sex[3] = {
    "\xC4\xD0",          // 男
    "\xC5\xAE",          // 女
    "\xC6\xE4\xCB\xFB",  // 其他
};
const std::string age[3] = {
    "\xD0\xA1\xBA\xA2",  // 小孩
    "\xB3\xC9\xC8\xCB",  // 成人
    "\xC6\xE4\xCB\xFB",  // 其他
};
const std::string carColor[5] = {
    "\xBA\xDA",          // 黑
    "\xB0\xD7",          // 白
    "\xBA\xEC",          // 红
    "\xB6\xE0\xC9\xAB",  // 多色
    "\xC6\xE4\xCB\xFB",  // 其他
};
const std::string orient[3] = {
    "\xD5\xFD\xC3\xE6",  // 正面
    "\xB1\xB3\xC3\xE6",  // 背面
    "\xB2\xE0\xC3\xE6",  // 侧面
};
const std::string dasan[2] = {
    "\xCE\xDE",  // 无
    "\xD3\xD0",  // 有
};
const std::string take[2] = {
    "\xCE\xDE",  // 无
    "\xD3\xD0",  // 有
};

const std::string* const label_tables[QVX_ATTRI_INDEX_SIZE] = {
    head, eye, mouth, weibo, up, up_color, clothing_text, bao, sex, age, carColor, orient, dasan, take,
};

// The text of class index at position pos. An index outside the position's
// table (a library that breaks its contract) gives an ASCII placeholder that
// shows the raw number, such as "[?7]", instead of reading past the table.
std::string label_text(int pos, int index)
{
    if (pos < 0 || pos >= QVX_ATTRI_INDEX_SIZE || index < 0 || index >= QVX_SEC_INDEX_SIZE[pos])
        return "[?" + std::to_string(index) + "]";
    return label_tables[pos][index];
}

// ---- A library that ends the process ----------------------------------------
// The library call in progress (null between calls) and its number, for the
// exit handler; set outside the timed span.
const char* call_in_progress = nullptr;
int call_number = 0;
bool harness_done = false;

void enter_call(const char* name, int number)
{
    call_in_progress = name;
    call_number = number;
}
void leave_call() { call_in_progress = nullptr; }

// Runs when the process exits before the routine has returned: the library
// called exit(). One line says so, and the status is 1 whatever it asked.
[[maybe_unused]] void report_library_exit(int status, void*)
{
    if (harness_done) return;
    if (call_in_progress == nullptr)
        std::printf("the library exited with status %d outside any library call\n", status);
    else if (call_number > 0)
        std::printf("the library exited with status %d during %s call %d\n", status, call_in_progress, call_number);
    else
        std::printf("the library exited with status %d during %s\n", status, call_in_progress);
    std::fflush(stdout);
    _exit(1);
}

// ---- A library that writes past its results ---------------------------------

// Ends the run when the guard behind the count results of the call just made
// was written: one line says so, and the status is 1 at once. Nothing else
// runs (no library call, no destructor), since memory past the guard may be
// damaged too.
template <size_t N>
void check_guard(const qvx::driver::GuardedArray<N>& guarded, const char* name, int number)
{
    const long offset = guarded.overrun();
    if (offset < 0) return;
    std::cout << qvx::driver::overrun_line(std::string(name) + " call " + std::to_string(number), N, offset)
              << std::endl;
    _exit(1);
}

// ---- Indices out of range ------------------------------------------------------

// Counts the class indices outside their position's table, and remembers the
// first, for one line after the output.
class IndexCheck {
public:
    void check(const qvx_analysis_result& r, const std::string& where)
    {
        for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
            const int index = r.res_objs[i].res_index;
            if (index >= 0 && index < QVX_SEC_INDEX_SIZE[i]) continue;
            if (count_++ == 0)
                first_ = where + ", position " + std::to_string(i) + ": " + std::to_string(index) + " (classes 0.." +
                         std::to_string(QVX_SEC_INDEX_SIZE[i] - 1) + ")";
        }
    }
    // Prints the line and returns true when an index was out of range.
    bool report() const
    {
        if (count_ == 0) return false;
        std::cout << count_ << (count_ == 1 ? " class index" : " class indices") << " out of range (first: " << first_
                  << ")" << std::endl;
        return true;
    }

private:
    int count_ = 0;
    std::string first_;
};

// ---- Shared steps ------------------------------------------------------------

// Serialized-engine name handed to the library.
char engine_name[] = "QVX";

void print_version()
{
    enter_call("qvx_get_version", 0);
    const char* version = qvx_get_version();
    leave_call();
    std::cout << (version != nullptr ? version : "") << std::endl;
}

// Initialises the library into *tools; prints the failure line and returns
// false when it fails.
bool init_library(void** tools, const qvx_param& param)
{
    enter_call("qvx_init", 0);
    const int status = qvx_init(tools, param);
    leave_call();
    if (status == 0) return true;
    std::cout << "qvx_init failed!" << std::endl;
    return false;
}

// True when path names a regular file (after following symbolic links).
// Anything else, a FIFO above all, could block the decoder or feed it a
// stream without end, so it is never opened.
bool is_regular_file(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Decodes path in colour mode into img. A file that is missing, unreadable,
// not a regular file or not an image, or that makes the decoder throw, leaves
// img empty and prints one line naming the path.
bool read_image(const char* path, cv::Mat& img)
{
    img.release();
    try {
        if (is_regular_file(path)) img = cv::imread(path, cv::IMREAD_COLOR);
    } catch (...) {
        img.release();
    }
    if (!img.empty()) return true;
    std::cout << "imread failed: " << path << std::endl;
    return false;
}

// The MemAvailable line of a /proc/meminfo text, in bytes, into *bytes;
// false when the text has none (kernels before 3.14).
[[maybe_unused]] bool meminfo_available(std::istream& meminfo, uint64_t* bytes)
{
    std::string key;
    uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") {
            *bytes = kib * 1024;
            return true;
        }
        meminfo.ignore(256, '\n');
    }
    return false;
}

// Bytes of memory the system can still give to this process without
// swapping: MemAvailable from /proc/meminfo, or the free pages where the
// kernel does not report it; unlimited when neither can be read, so that the
// guard never refuses on a figure it does not have. A test build fixes the
// figure instead.
uint64_t available_memory()
{
#ifdef QVX_TEST_AVAILABLE_MEMORY
    return QVX_TEST_AVAILABLE_MEMORY;
#else
    std::ifstream meminfo("/proc/meminfo");
    uint64_t bytes = 0;
    if (meminfo_available(meminfo, &bytes)) return bytes;
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
#endif
}

// Memory kept free beside the decoded copies: the decoder's own working
// memory, the library's, and the rest of the system.
const uint64_t kMemoryMargin = uint64_t(256) << 20;

// True when copies more decoded images of bytes each fit in available memory
// with the margin to spare.
bool copies_fit(uint64_t bytes, uint64_t copies, uint64_t available)
{
    if (available <= kMemoryMargin) return bytes == 0 || copies == 0;
    return bytes == 0 || copies <= (available - kMemoryMargin) / bytes;
}

// The average cost in ms of every call but the first, which pays for warm-up;
// 0 when there is no second call.
double average_after_first(const std::vector<double>& costs)
{
    if (costs.size() < 2) return 0;
    double total = 0;
    for (size_t n = 1; n < costs.size(); ++n) total += costs[n];
    return total / (costs.size() - 1.0);
}

// Whole microseconds of a monotonic clock reading: the difference of two
// such values is the cost of the call between them.
int64_t whole_microseconds(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Times count batch calls over batchsize copies of one image.
int qvx_batch_test()
{
    const int batchsize = 20;
    bool failed = false;
    void* tools = nullptr;

    print_version();

    qvx_param param;
    param.engine = 201;
    param.serialize_file = engine_name;
    param.max_batch = batchsize;
    if (!init_library(&tools, param)) failed = true;

    qvx::driver::GuardedArray<batchsize> guarded;
    qvx_analysis_result* result = guarded.results;
    zt_img images[batchsize];
    cv::Mat img[batchsize];
    char strpath[1024] = {0};
    bool memory_short = false;
    for (int b = 0; b < batchsize; ++b) {
        std::snprintf(strpath, sizeof(strpath), "../../data/QuorvixImageData/RC_75547.jpg");
        if (!memory_short && !read_image(strpath, img[b])) failed = true;
        images[b].set_data(img[b].cols, img[b].rows, img[b].channels(), img[b].data);
        // The first copy shows what each copy costs; the others are decoded
        // only if they all fit, so that a huge image cannot exhaust memory.
        if (b == 0) {
            const uint64_t bytes = static_cast<uint64_t>(img[b].total()) * img[b].elemSize();
            const uint64_t copies = batchsize - 1;
            const uint64_t available = available_memory();
            if (!copies_fit(bytes, copies, available)) {
                std::cout << "not enough memory for " << copies << " more copies of " << strpath << ": "
                          << ((bytes * copies) >> 20) << " MiB needed, " << (available >> 20) << " MiB available"
                          << std::endl;
                memory_short = failed = true;
            }
        }
    }

    const int count = 1000;
    std::vector<double> time_Array;
    time_Array.reserve(count);
    double time_val = 0;
    int batch_failures = 0;
    int first_status = 0;
    for (int n = 0; n < count; ++n) {
        enter_call("qvx_batch", n + 1);
        const std::chrono::steady_clock::time_point t1 = std::chrono::steady_clock::now();
        const int status = qvx_batch(tools, images, batchsize, result);
        const std::chrono::steady_clock::time_point t2 = std::chrono::steady_clock::now();
        leave_call();
        check_guard(guarded, "qvx_batch", n + 1);
        time_val = (whole_microseconds(t2) - whole_microseconds(t1)) / 1000.0;
        std::printf("qvx_batch cost= %lf ms\n", time_val);
        std::fflush(stdout);
        time_Array.push_back(time_val);
        if (status != 0 && batch_failures++ == 0) first_status = status;
    }

    std::printf("qvx_batch avg cost: %.2f\n", average_after_first(time_Array));
    std::fflush(stdout);

    IndexCheck indices;
    for (int b = 0; b < batchsize; ++b) {
        for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) std::cout << result[b].res_objs[i].res_index << " ";
        std::cout << std::endl << std::endl;
        indices.check(result[b], "slot " + std::to_string(b));
    }
    if (batch_failures > 0) {
        std::cout << "qvx_batch failed on " << batch_failures << " of " << count << " calls (first status "
                  << first_status << ")" << std::endl;
        failed = true;
    }
    if (indices.report()) failed = true;

    enter_call("qvx_release", 0);
    qvx_release(&tools);
    leave_call();
    return failed ? 1 : 0;
}

// Analyses images 0 .. 9 one at a time and prints each one's attributes.
int qvx_one_result()
{
    bool failed = false;
    void* tools = nullptr;

    print_version();

    qvx_param param;
    param.gpuid = 3;
    param.engine = 201;
    param.max_batch = 1;
    param.serialize_file = engine_name;
    if (!init_library(&tools, param)) failed = true;

    IndexCheck indices;
    for (int index = 0; index < 10; ++index) {
        char imgpath[260];
        std::snprintf(imgpath, sizeof(imgpath), QVX_REPORT_PATH_FORMAT, index);
        cv::Mat img;
        if (!read_image(imgpath, img)) failed = true;
        zt_img syimg;
        syimg.set_data(img.cols, img.rows, img.channels(), img.data);
        qvx::driver::GuardedArray<1> guarded;
        qvx_analysis_result& result = guarded.results[0];
        enter_call("qvx_process", index + 1);
        const int status = qvx_process(tools, syimg, &result);
        leave_call();
        check_guard(guarded, "qvx_process", index + 1);
        if (status != 0) {
            std::cout << "qvx_process failed: status " << status << std::endl;
            failed = true;
        }

        std::cout << std::endl << imgpath << " " << std::endl;
        for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
            const int resIndex = result.res_objs[i].res_index;
            std::cout << label_text(i, resIndex) << " ";
        }
        std::cout << std::endl;
        indices.check(result, "image " + std::to_string(index));
    }
    if (indices.report()) failed = true;

    enter_call("qvx_release", 0);
    qvx_release(&tools);
    leave_call();
    return failed ? 1 : 0;
}

// The one line either program prints, on stderr, when given any argument.
#ifdef QVX_RUN_REPORT
const char* const usage_line =
    "usage: qvx_report | iconv -f GBK -t UTF-8 (takes no arguments; prints the attributes of 0.jpg .. 9.jpg in "
    QVX_IMAGE_ROOT "/data/QuorvixImageData/ as GBK text)\n";
#else
const char* const usage_line =
    "usage: cd linux/test && ./build/bin/qvx_test (takes no arguments; times 1000 qvx_batch calls over 20 copies "
    "of ../../data/QuorvixImageData/RC_75547.jpg)\n";
#endif

#ifndef QVX_HARNESS_NO_MAIN
int main(int argc, char**)
{
    if (argc > 1) {
        std::fputs(usage_line, stderr);
        return 2;
    }
    // Before the first library call, so that a library that calls exit()
    // is reported (on_exit, unlike atexit, is told the status).
    on_exit(report_library_exit, nullptr);
#ifdef QVX_RUN_REPORT
    const int status = qvx_one_result();
#else
    const int status = qvx_batch_test();
#endif
    harness_done = true;
    return status;
}
#endif
