// A progress bar on standard error for work that takes a while: drawn only
// when standard error is a terminal and the work has run for more than a
// second, redrawn about ten times a second, and wiped when the work is done,
// so that a quick run and a redirected one print nothing for it.
#ifndef QVX_DRIVER_PROGRESS_H
#define QVX_DRIVER_PROGRESS_H

#include <chrono>
#include <string>

namespace qvx::driver {

class ProgressBar {
public:
    // label names the work ("images", "queries").
    explicit ProgressBar(std::string label);
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // done steps of total are finished.
    void update(long done, long total);
    // Wipes the bar if it was drawn.
    void finish();

private:
    std::string label_;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

// The bar's text: "label [#####-----]  done/total  42%".
std::string progress_text(const std::string& label, long done, long total);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_PROGRESS_H
