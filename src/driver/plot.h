// Drawing plots with gnuplot: the caller writes the script (and its data
// files), this runs it and checks that it worked.
#ifndef QVX_DRIVER_PLOT_H
#define QVX_DRIVER_PLOT_H

#include <string>

namespace qvx::driver {

// text as a gnuplot single-quoted string ('it''s'). Throws Error when text
// holds a line break or a NUL, which no gnuplot string can carry.
std::string gnuplot_quote(const std::string& text);

// Script lines that select a PNG terminal of width x height pixels writing
// to output: pngcairo where this gnuplot has it, its plain png otherwise.
std::string png_terminal(int width, int height, const std::string& output);

// Script lines that select the terminal by output's extension: SVG for
// .svg (any case), PNG (as png_terminal) otherwise.
std::string plot_terminal(int width, int height, const std::string& output);

// Runs gnuplot (found on PATH) on script, with standard input closed and
// its output discarded. Throws Error when gnuplot cannot be started (naming
// the package to install), or when it fails (with its first error line).
void run_gnuplot(const std::string& script);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_PLOT_H
