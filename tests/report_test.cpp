// The page builder: escaping, tables, inline SVG and what a page may not
// name.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "html.h"
#include "plot.h"
#include "temp_dir.h"

namespace {

using qvx::report::Column;
using qvx::report::escape;
using qvx::report::Page;
using qvx::report::Table;

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Counts non-overlapping matches: the search resumes after each match, so count("aaaa", "aa")
    // is 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(Escape, MarkupBadBytesAndControlsAreMadeSafe)
{
    // U+FFFD encoded in UTF-8, the replacement for each rejected byte.
    const std::string fffd = "\xEF\xBF\xBD";
    // Each invalid byte becomes its own replacement mark. The cut two-byte sequence gives two
    // marks, and the encoded surrogate gives three. NUL, bell and DEL are replaced too, while tab
    // and newline pass through.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain /usr/lib/libquorvix.so", "plain /usr/lib/libquorvix.so"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a & b \"q\" 'r'", "a &amp; b &quot;q&quot; &#39;r&#39;"},
        {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},  // UTF-8 kept
        {"bad \xFF byte", "bad " + fffd + " byte"},
        {"cut \xE2\x80", "cut " + fffd + fffd},
        {"overlong \xC0\xAF", "overlong " + fffd + fffd},
        {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
        {std::string("nul ") + '\0' + " bell \a del \x7F", "nul " + fffd + " bell " + fffd + " del " + fffd},
        {"tab\tline\n", "tab\tline\n"},
    };
    // Streaming c.in names the failing case.
    for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(Table, UnitsInTheHeaderAndNumbersRightAligned)
{
    // Each column is name, unit and whether it is numeric. An empty unit adds nothing to the
    // header; a numeric column gets class "num" on both its header and its cells.
    Table t({{"library", "", false}, {"p50", "ms", true}}, "Latency <per call>");
    // row returns the table so calls chain. Mark::bad puts class "bad" on that row's tr.
    t.row({"A <x>", "1.250"}).row({"B"}, qvx::report::Mark::bad);
    const std::string h = t.html();
    EXPECT_NE(h.find("<caption>Latency &lt;per call&gt;</caption>"), std::string::npos) << h;
    EXPECT_NE(h.find("<th class=\"num\">p50 <span class=\"unit\">(ms)</span></th>"), std::string::npos) << h;
    EXPECT_NE(h.find("<td>A &lt;x&gt;</td><td class=\"num\">1.250</td>"), std::string::npos) << h;
    // A short row gets its missing cells, still aligned.
    EXPECT_NE(h.find("<tr class=\"bad\"><td>B</td><td class=\"num\"></td></tr>"), std::string::npos) << h;
    // number prints with a fixed count of decimals, rounded: 2/3 to three places is "0.667".
    EXPECT_EQ(qvx::report::number(2.0 / 3, 3), "0.667");
    // 0.0 / 0.0 is NaN, which prints as "-" rather than a number.
    EXPECT_EQ(qvx::report::number(0.0 / 0.0, 2), "-");
}

TEST(Page, PlotFontGoesAfterTheOutputLine)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"set terminal svg\nset output 'a.svg'\nplot x\n", "set terminal svg\nset output 'a.svg'\nset termoption font 'sans,13'\nplot x\n"},
        {"set output 'a.svg'", "set output 'a.svg'\nset termoption font 'sans,13'\n"},
        {"plot x\n", "plot x\n"},
    };
    // The font line goes straight after "set output", and a newline is added when that line had
    // none. A script without "set output" comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(qvx::report::page_plot_font(c.in), c.out) << c.in;
}

// Two gnuplot drawings in one page: each keeps its own ids, and its
// references point at its own ones.
TEST(Page, FiguresKeepTheirIdsApartAndNameNoOtherFile)
{
    // Both figures get this same drawing. It has an XML prolog, two ids, and references to them
    // through both href and url(#...).
    const std::string svg =
        "<?xml version=\"1.0\"?>\n<svg width=\"10\" height=\"10\">\n<title>Gnuplot</title>\n"
        "<defs><circle id='gpPt5' r='1'/><clipPath id=\"c1\"/></defs>"
        "<use xlink:href='#gpPt5' clip-path=\"url(#c1)\"/></svg>\n";
    Page page("Run of <lib>");
    // banner and figure chain. The second figure's empty caption still counts as a figure.
    page.banner("ended early").figure(svg, "one & two").figure(svg, "");
    const std::string h = page.html();
    EXPECT_EQ(page.figures(), 2u);
    EXPECT_EQ(count(h, "<svg role=\"img\""), 2u);
    EXPECT_EQ(count(h, "<?xml"), 0u);
    // The ids of figure n get the prefix "fn-" in the order added, and references are rewritten to
    // match. Captions and the page title are escaped.
    for (const char* want : {"id='f1-gpPt5'", "href='#f1-gpPt5'", "url(#f1-c1)", "id='f2-gpPt5'", "href='#f2-gpPt5'",
                             "<title>one &amp; two</title>", "<title>Run of &lt;lib&gt;</title>"})
        EXPECT_EQ(count(h, want), 1u) << want;
    EXPECT_EQ(count(h, "id='gpPt5'"), 0u);
    // The page must stand alone: no scripts, stylesheet links, sourced files or outside URLs.
    for (const char* external : {"<script", "<link", "src=", "http://", "https://", "@import"})
        EXPECT_EQ(count(h, external), 0u) << external;
    EXPECT_NE(h.find("@page { size: A4"), std::string::npos);
}

TEST(Page, GnuplotSvgReturnsTheDrawingAndLeavesNoFile)
{
    qvx::driver::TempDir tmp("qvx-report-test", "a private TMPDIR");
    const char* old = getenv("TMPDIR");
    // The value is copied before setenv, because setenv may invalidate the pointer getenv
    // returned.
    const std::string saved = old != nullptr ? old : "";
    // gnuplot_svg's temporary file should land under TMPDIR, so a private directory lets the test
    // see what is left behind.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string svg, drawn_to;
    try {
        // The callback gets the file to draw to and returns the gnuplot script that writes it.
        svg = qvx::driver::gnuplot_svg([&](const std::string& file) {
            drawn_to = file;
            return qvx::driver::plot_terminal(400, 300, file) + "plot x title 'x'\n";
        });
    } catch (...) {
        // Restores or removes TMPDIR as it was, then rethrows, so a failing draw does not leak the
        // setting into later tests.
        old != nullptr ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
        throw;
    }
    old != nullptr ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    // The viewBox carries the 400 by 300 size given to plot_terminal.
    EXPECT_NE(svg.find("viewBox=\"0 0 400 300\""), std::string::npos);
    EXPECT_EQ(drawn_to.rfind(tmp.path().string(), 0), 0u) << drawn_to;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a temporary file was left in " << tmp.path();
    // A script gnuplot rejects comes back as Error, not as an empty drawing. This call runs with
    // TMPDIR already restored.
    EXPECT_THROW(qvx::driver::gnuplot_svg([](const std::string& file) {
                     return qvx::driver::plot_terminal(400, 300, file) + "plot nosuchfunction(x)\n";
                 }),
                 qvx::driver::Error);
}

}  // namespace
