#include "plot_confusion.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "classes.h"

namespace qvx_eval {
namespace {

// A gnuplot single-quoted string: a quote inside is doubled.
std::string quoted(const std::string& s)
{
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'') out += '\'';
        if (ch != '\n' && ch != '\r') out += ch;
    }
    return out + "'";
}

}  // namespace

std::string confusion_script(int pos, const AttributeTally& tally, const std::string& png)
{
    const int n = tally.classes();
    std::ostringstream s;
    s << "set terminal pngcairo noenhanced size " << kHeatmapWidth << "," << kHeatmapHeight << " font 'sans,10'\n"
      << "set output " << quoted(png) << "\n"
      << "set title " << quoted(std::string(attribute_name(pos)) + ": " + std::to_string(tally.labelled()) + " labelled images") << "\n"
      << "set xlabel 'answer'\nset ylabel 'labelled class'\n"
      << "set xrange [-0.5:" << n - 0.5 << "]\nset yrange [" << n - 0.5 << ":-0.5]\n"
      << "set cbrange [0:1]\nset cblabel 'share of the labelled class'\n"
      << "set palette defined (0 'white', 1 '#2166ac')\nunset key\nset tics nomirror out\nset xtics rotate by -30\n";
    for (const char* axis : {"xtics", "ytics"}) {
        s << "set " << axis << " (";
        for (int k = 0; k < n; ++k) s << (k ? ", " : "") << quoted(class_name(pos, k)) << " " << k;
        s << ")\n";
    }
    // One line per cell: answer, labelled class, share of the row, count.
    s << "$cells << EOD\n";
    for (int t = 0; t < n; ++t) {
        int row = 0;
        for (int k = 0; k < n; ++k) row += tally.confusion()[t][k];
        for (int k = 0; k < n; ++k) {
            const int c = tally.confusion()[t][k];
            s << k << " " << t << " " << (row > 0 ? static_cast<double>(c) / row : 0.0) << " " << c << "\n";
        }
    }
    s << "EOD\n"
      << "plot $cells using 1:2:3 with image, $cells using 1:2:(sprintf('%d', $4)) with labels\n";
    return s.str();
}

bool plot_confusion(int pos, const AttributeTally& tally, const std::string& png, std::string& error)
{
    const std::string script = confusion_script(pos, tally, png);
    std::fflush(nullptr);
    FILE* gp = popen("gnuplot", "w");
    if (gp == nullptr) {
        error = "cannot start gnuplot for " + png;
        return false;
    }
    std::fwrite(script.data(), 1, script.size(), gp);
    const int status = pclose(gp);
    if (status != 0) {
        error = "gnuplot failed to draw " + png + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (is gnuplot installed? tools/setup.sh installs it)" : "");
        return false;
    }
    return true;
}

}  // namespace qvx_eval
