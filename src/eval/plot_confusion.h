// A confusion-matrix heatmap of one attribute, drawn by gnuplot.
#ifndef QVX_EVAL_PLOT_CONFUSION_H
#define QVX_EVAL_PLOT_CONFUSION_H

#include <string>
#include <vector>

#include "metrics.h"

namespace qvx_eval {

// Image size of every heatmap, in pixels.
const int kHeatmapWidth = 720, kHeatmapHeight = 560;

// The gnuplot script that draws tally's confusion matrix for position pos
// into png: labelled classes up the side, answers along the bottom, each
// cell shaded by its share of its row and printed with its count.
std::string confusion_script(int pos, const AttributeTally& tally, const std::string& png);

// The same from the figures alone (what the JSON report holds): the
// attribute's name, its class names, its labelled images and the matrix
// (confusion[truth][answer]); the terminal follows output's extension
// (SVG for .svg, else PNG), of width x height pixels.
std::string confusion_script(const std::string& attribute, const std::vector<std::string>& classes, int labelled,
                             const std::vector<std::vector<int>>& confusion, const std::string& output,
                             int width = kHeatmapWidth, int height = kHeatmapHeight);

// Runs gnuplot on that script. False, with error set to one line, when
// gnuplot cannot be started or fails.
bool plot_confusion(int pos, const AttributeTally& tally, const std::string& png, std::string& error);

}  // namespace qvx_eval

#endif  // QVX_EVAL_PLOT_CONFUSION_H
