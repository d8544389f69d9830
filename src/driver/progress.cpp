/*
 * Turns a done/total count into a fixed-width bar line and redraws it in place on standard error
 * with a carriage return, throttled by two clocks kept per bar; finish erases the line so that
 * later output starts clean.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qvx::driver {

namespace {
constexpr int kBarWidth = 30;
}

std::string progress_text(const std::string& label, long done, long total)
{
    // With total 0 or less the bar shows full; e.g. 3 of 4 gives share 0.75, filled 22 of 30
    // columns and 75%.
    const double share = total > 0 ? std::clamp(static_cast<double>(done) / total, 0.0, 1.0) : 1.0;
    const int filled = static_cast<int>(share * kBarWidth);
    char tail[64];
    std::snprintf(tail, sizeof tail, "]  %ld/%ld  %3d%%", done, total, static_cast<int>(share * 100));
    return label + " [" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(kBarWidth - filled), '-') + tail;
}

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), terminal_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()), last_(start_)
{
}

void ProgressBar::update(long done, long total)
{
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    // Nothing appears in the first second, and redraws come at least 100 ms apart.
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::fprintf(stderr, "\r%s", progress_text(label_, done, total).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::finish()
{
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace qvx::driver
