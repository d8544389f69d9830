// The plot of a figure's trend: one point per run, oldest first, coloured by
// library, with a dashed line where the library changed and the verdict of
// that change.
#ifndef QVX_HISTORY_TREND_PLOT_H
#define QVX_HISTORY_TREND_PLOT_H

#include <ostream>
#include <string>

#include "trend_query.h"

namespace qvx::history {

// The plot's data: one line per run, "<n> <value> <library>", n counting
// runs from 1 and library counting the libraries met in order from 1.
void write_trend_data(std::ostream& out, const TrendSeries& series);

// The gnuplot script that draws data (as write_trend_data wrote it) into
// output, whose extension picks SVG or PNG.
std::string trend_plot_script(const TrendSeries& series, const std::string& data, const std::string& output);

// Draws the plot into path through a temporary file renamed into place.
// Throws driver::Error when gnuplot fails or the file cannot be written.
void draw_trend(const TrendSeries& series, const std::string& path);

// The same plot as an SVG document, for a page.
std::string trend_svg(const TrendSeries& series);

}  // namespace qvx::history

#endif  // QVX_HISTORY_TREND_PLOT_H
