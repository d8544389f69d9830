/*
 * Produces gnuplot scripts for confusion heatmaps and runs them. The general confusion_script
 * writes a script in which each cell is shaded by its share of the labelled row and printed with
 * its count. The overload taking a position gets class and attribute names from pos and its counts
 * from an AttributeTally. plot_confusion runs that script into a pending file, commits the file
 * only after gnuplot succeeds, and turns a qvx::driver::Error into a message with a false return.
 */
#include "plot_confusion.h"

#include <sstream>

#include "classes.h"
#include "error.h"
#include "output.h"
#include "plot.h"

namespace qvx_eval {

std::string confusion_script(const std::string& attribute, const std::vector<std::string>& classes, int labelled,
                             const std::vector<std::vector<int>>& confusion, const std::string& output, int width,
                             int height)
{
    const int n = static_cast<int>(classes.size());
    std::ostringstream s;
    s << qvx::driver::plot_terminal(width, height, output) << "set termoption noenhanced\n"
      << "set title " << qvx::driver::gnuplot_quote(attribute + ": " + std::to_string(labelled) + " labelled images") << "\n"
      << "set xlabel 'answer'\nset ylabel 'labelled class'\n"
      << "set xrange [-0.5:" << n - 0.5 << "]\nset yrange [" << n - 0.5 << ":-0.5]\n"
      << "set cbrange [0:1]\nset cblabel 'share of the labelled class'\n"
      << "set palette defined (0 'white', 1 '#2166ac')\nunset key\nset tics nomirror out\nset xtics rotate by -30\n";
    for (const char* axis : {"xtics", "ytics"}) {
        s << "set " << axis << " (";
        // Each tick sits at the class's index and is labelled with its quoted name.
        for (int k = 0; k < n; ++k) s << (k ? ", " : "") << qvx::driver::gnuplot_quote(classes[k]) << " " << k;
        s << ")\n";
    }
    // One line per cell: answer, labelled class, share of the row, count.
    s << "$cells << EOD\n";
    for (int t = 0; t < n; ++t) {
        int row = 0;
        // The row total is the number of images labelled with class t that got a valid answer.
        for (int k = 0; k < n; ++k) row += confusion[t][k];
        for (int k = 0; k < n; ++k) {
            const int c = confusion[t][k];
            // Example: a row with counts 3 and 1 gives shares 0.75 and 0.25; an empty row gets
            // shares of 0, not a division by zero.
            s << k << " " << t << " " << (row > 0 ? static_cast<double>(c) / row : 0.0) << " " << c << "\n";
        }
    }
    s << "EOD\n"
      // Counts in white on the darker cells, so that they stay readable.
      << "plot $cells using 1:2:3 with image pixels, "
         "$cells using 1:2:(sprintf('%d', $4)):($3 > 0.6 ? 0xffffff : 0) with labels tc rgb variable\n";
    return s.str();
}

std::string confusion_script(int pos, const AttributeTally& tally, const std::string& png)
{
    std::vector<std::string> classes;
    for (int k = 0; k < tally.classes(); ++k) classes.push_back(class_name(pos, k));
    return confusion_script(attribute_name(pos), classes, tally.labelled(), tally.confusion(), png);
}

bool plot_confusion(int pos, const AttributeTally& tally, const std::string& png, std::string& error)
{
    try {
        qvx::driver::PendingFile file(png, "--plot");
        // Gnuplot writes to the temporary path, and commit is reached only if it returns without
        // throwing.
        qvx::driver::run_gnuplot(confusion_script(pos, tally, file.temp_path()));
        file.commit(false);
    } catch (const qvx::driver::Error& e) {
        // The message names the target file; the caller gets false rather than an exception.
        error = std::string("heatmap ") + png + ": " + e.what();
        return false;
    }
    return true;
}

}  // namespace qvx_eval
