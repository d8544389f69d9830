// Drawing plots with gnuplot: the caller writes the script (and its data
// files), this runs it and checks that it worked.
#ifndef QVX_DRIVER_PLOT_H
#define QVX_DRIVER_PLOT_H

#include <functional>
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

// The SVG text of a gnuplot drawing. script_for gets the file to draw into
// (a .svg in a private temporary directory, removed before this returns)
// and returns the whole script; plot_terminal(width, height, file) selects
// the SVG terminal for it. Throws Error as run_gnuplot does, and when
// gnuplot drew nothing.
std::string gnuplot_svg(const std::function<std::string(const std::string& svg_file)>& script_for);

}  // namespace qvx::driver

#endif  // QVX_DRIVER_PLOT_H
