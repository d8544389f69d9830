// One self-contained HTML page of a run: headings, facts, tables and plots
// as inline SVG, with its style in the page. It names no other file, needs
// no network and no script, and has a print style for A4.
//
// Every text given to a Page or a Table is plain text (a path, a version
// string, a detail from the library): it is escaped when the page is made,
// so markup in it is shown, never obeyed.
#ifndef QVX_REPORT_HTML_H
#define QVX_REPORT_HTML_H

#include <string>
#include <utility>
#include <vector>

namespace qvx::report {

// text with &, <, >, " and ' as character references, every byte sequence
// that is not UTF-8 and every control character but tab and line break as
// U+FFFD: safe in element content and in quoted attribute values.
std::string escape(const std::string& text);

// value with decimals digits after the point; "-" when it is not finite.
std::string number(double value, int decimals);

// A column of a Table: its title, the unit of its values ("ms", "images/s";
// shown in the header, never in the cells), and whether its values are
// numbers (set right-aligned in figures of one width, so that decimals line
// up when the caller gives each row the same decimals).
struct Column {
    std::string title;
    std::string unit;
    bool numeric = false;
};

// How a row stands out: a failed check, a regression.
enum class Mark { none, good, bad, note };

class Table {
public:
    explicit Table(std::vector<Column> columns, std::string caption = "");
    // One row of text cells, one per column (missing cells are empty, extra
    // ones are dropped).
    Table& row(std::vector<std::string> cells, Mark mark = Mark::none);
    size_t rows() const { return rows_.size(); }
    std::string html() const;

private:
    std::vector<Column> columns_;
    std::string caption_;
    std::vector<std::pair<std::vector<std::string>, Mark>> rows_;
};

// A gnuplot script with its text set larger (sans, 13 points), for a plot
// that a page scales to its width: "set termoption font" goes after the
// script's first "set output" line. A script without one is returned as is.
std::string page_plot_font(std::string script);

// Name and value pairs shown as a two-column list (settings, identity).
using Facts = std::vector<std::pair<std::string, std::string>>;

class Page {
public:
    // title: the page's <title> and its first heading.
    explicit Page(const std::string& title);

    // A box at the top of what follows, for what a reader must see first
    // ("the run ended early: ..."); bad shows it as a failure.
    Page& banner(const std::string& text, bool bad = true);
    Page& section(const std::string& heading);
    Page& subsection(const std::string& heading);
    Page& paragraph(const std::string& text);
    Page& facts(const Facts& facts);
    Page& table(const Table& table);
    // svg: an SVG document (what driver::gnuplot_svg returns). Its XML prolog goes, its
    // ids are made unique in the page, and it scales to the page's width
    // (half: to half of it, so that two such figures sit side by side).
    Page& figure(const std::string& svg, const std::string& caption, bool half = false);
    // The small print at the end: which tool wrote the page, and when.
    Page& footer(const std::string& text);

    size_t figures() const { return figures_; }
    std::string html() const;
    // Writes the page whole (a temporary file renamed into place). what
    // names the option in an error ("--html"). Throws driver::Error.
    void write(const std::string& path, const std::string& what = "--html") const;

private:
    std::string title_, body_, footer_;
    size_t figures_ = 0;
};

}  // namespace qvx::report

#endif  // QVX_REPORT_HTML_H
