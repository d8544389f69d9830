/*
 * Builds self-contained HTML report pages. Page appends escaped fragments (banners, headings,
 * paragraphs, fact lists, Table output and figures) to one body string in call order. html() then
 * wraps that body with a head holding the inline style, a first heading taken from the title, and
 * the footer if one is set. All caller text passes through escape, which also replaces invalid
 * UTF-8 and control bytes. Figures take gnuplot SVG documents and prefix their ids per figure, so
 * several plots can share one page, and write hands the finished text to driver::write_whole.
 */
#include "html.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "output.h"

namespace qvx::report {

namespace {

// Screen first; the print rules fit the same page on A4 without colour loss.
const char* kStyle = R"(
:root { color-scheme: light; }
body { font: 14px/1.45 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; color: #1d2329; background: #fff;
       max-width: 1200px; margin: 24px auto; padding: 0 24px; }
h1 { font-size: 22px; margin: 0 0 12px; }
h2 { font-size: 17px; margin: 28px 0 8px; padding-bottom: 3px; border-bottom: 1px solid #cfd6dd; }
h3 { font-size: 15px; margin: 18px 0 6px; }
p { margin: 6px 0; }
table { border-collapse: collapse; margin: 6px 0 16px; font-size: 13px; }
caption { text-align: left; font-weight: bold; padding: 0 0 4px; }
th, td { padding: 3px 10px; border-bottom: 1px solid #e3e7eb; text-align: left; vertical-align: top; }
td { overflow-wrap: anywhere; }
thead th { background: #f2f4f6; border-bottom: 2px solid #c4ccd4; vertical-align: bottom; }
th .unit { font-weight: normal; color: #5b6570; white-space: nowrap; }
.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.bad td { background: #fdeceb; }
tr.good td { background: #e9f5ec; }
tr.note td { background: #fff6dc; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: 2px 18px; margin: 6px 0 16px; }
dl.facts dt { color: #5b6570; }
dl.facts dd { margin: 0; overflow-wrap: anywhere; }
.banner { padding: 9px 14px; margin: 10px 0 14px; border-left: 5px solid #1f77b4; background: #edf3fa; }
.banner.bad { border-color: #c62828; background: #fdeceb; font-weight: bold; }
figure { margin: 10px 0 22px; }
figure.half { display: inline-block; width: calc(50% - 14px); margin-right: 10px; vertical-align: top; }
figure svg { display: block; max-width: 100%; height: auto; }
figcaption { color: #5b6570; font-size: 12px; margin-top: 3px; }
footer { margin-top: 30px; padding-top: 6px; border-top: 1px solid #cfd6dd; color: #5b6570; font-size: 12px; }
@page { size: A4; margin: 14mm 12mm; }
@media print {
  body { max-width: none; margin: 0; padding: 0; font-size: 10pt; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  h2, h3 { break-after: avoid; }
  table, figure, dl.facts, .banner { break-inside: avoid; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; }
}
)";

// Maps a row mark to the class attribute that kStyle colours; Mark::none yields no attribute at
// all.
const char* mark_class(Mark m)
{
    switch (m) {
    case Mark::good: return " class=\"good\"";
    case Mark::bad: return " class=\"bad\"";
    case Mark::note: return " class=\"note\"";
    default: return "";
    }
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not one (an
// overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t utf8_length(const std::string& s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // The lead byte fixes the sequence length and its payload bits. 0xC0 and 0xC1 are excluded
    // because they could only start overlong two-byte forms, and leads above 0xF4 would exceed
    // U+10FFFF. Stray continuation bytes 0x80..0xBF also fall to the final else.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence that would run past the end of the string counts as cut short.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        // Each following byte must have the form 10xxxxxx, and its low six bits extend the code
        // point.
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // For example, E0 80 80 decodes to 0, which is below 0x800, so it is an overlong three-byte
    // form. ED A0 80 decodes to 0xD800, which is a surrogate; both are rejected.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text. A replacement that contains from (id=' becoming
    // id='f1-) is therefore not matched again, and the loop ends.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// The SVG element of a gnuplot document, ready to sit in a page beside
// others: no prolog, ids (and the references to them) prefixed, the
// caption as its title.
std::string inline_svg(std::string svg, const std::string& prefix, const std::string& caption)
{
    // Anything before the first <svg, such as an XML prolog, is dropped.
    const size_t start = svg.find("<svg");
    if (start != std::string::npos) svg.erase(0, start);
    // Both quote styles are rewritten, because attribute values may use either one.
    for (const char* q : {"'", "\""}) {
        replace_all(svg, std::string("id=") + q, std::string("id=") + q + prefix);
        replace_all(svg, std::string("href=") + q + "#", std::string("href=") + q + "#" + prefix);
    }
    // References written as url(#name) are prefixed too, so a clip path or gradient still points
    // at its renamed id.
    replace_all(svg, "url(#", "url(#" + prefix);
    const size_t title = svg.find("<title>");
    const size_t title_end = svg.find("</title>");
    // The title text is replaced only when both tags are present in order; title + 7 skips the
    // seven characters of <title>.
    if (title != std::string::npos && title_end != std::string::npos && title_end > title)
        svg.replace(title + 7, title_end - title - 7, escape(caption));
    // Offset 4 is just past "<svg", so the attribute lands inside the opening tag.
    svg.insert(4, " role=\"img\"");
    while (!svg.empty() && (svg.back() == '\n' || svg.back() == ' ')) svg.pop_back();
    return svg;
}

}  // namespace

std::string escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_length(text, i);
        // Invalid sequences, DEL and control bytes other than tab and newline become U+FFFD. Only
        // one byte is consumed, so decoding resumes at the next byte.
        if (n == 0 || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Only single-byte characters can match these cases; any other sequence is copied whole,
        // all n bytes unchanged.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string number(double value, int decimals)
{
    // NaN and infinities print as "-" instead of snprintf's nan or inf text. A finite value is
    // rounded, so number(3.14159, 2) gives "3.14".
    if (!std::isfinite(value)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, value);
    return buf;
}

std::string page_plot_font(std::string script)
{
    // Only the first "set output" line counts. When that line is the last one with no trailing
    // newline, a newline is added before the font line.
    const size_t output = script.find("set output ");
    if (output == std::string::npos) return script;
    const size_t end = script.find('\n', output);
    script.insert(end == std::string::npos ? script.size() : end + 1,
                  std::string(end == std::string::npos ? "\n" : "") + "set termoption font 'sans,13'\n");
    return script;
}

Table::Table(std::vector<Column> columns, std::string caption) : columns_(std::move(columns)), caption_(std::move(caption)) {}

Table& Table::row(std::vector<std::string> cells, Mark mark)
{
    // Short rows are padded with empty cells and extras are dropped, so html() can read cells[k]
    // for every column.
    cells.resize(columns_.size());
    rows_.emplace_back(std::move(cells), mark);
    return *this;
}

std::string Table::html() const
{
    std::string s = "<table>\n";
    if (!caption_.empty()) s += "<caption>" + escape(caption_) + "</caption>\n";
    s += "<thead><tr>";
    for (const Column& c : columns_) {
        // Numeric columns get the num class in both header and cells, which right-aligns them with
        // tabular figures.
        s += c.numeric ? "<th class=\"num\">" : "<th>";
        s += escape(c.title);
        if (!c.unit.empty()) s += " <span class=\"unit\">(" + escape(c.unit) + ")</span>";
        s += "</th>";
    }
    s += "</tr></thead>\n<tbody>\n";
    // Rows come out in the order they were added, each carrying its mark's class on the tr.
    for (const auto& [cells, mark] : rows_) {
        s += std::string("<tr") + mark_class(mark) + ">";
        for (size_t k = 0; k < columns_.size(); ++k)
            s += (columns_[k].numeric ? "<td class=\"num\">" : "<td>") + escape(cells[k]) + "</td>";
        s += "</tr>\n";
    }
    return s + "</tbody>\n</table>\n";
}

Page::Page(const std::string& title) : title_(title) {}

Page& Page::banner(const std::string& text, bool bad)
{
    body_ += std::string("<p class=\"banner") + (bad ? " bad" : "") + "\">" + escape(text) + "</p>\n";
    return *this;
}

Page& Page::section(const std::string& heading)
{
    body_ += "<h2>" + escape(heading) + "</h2>\n";
    return *this;
}

Page& Page::subsection(const std::string& heading)
{
    body_ += "<h3>" + escape(heading) + "</h3>\n";
    return *this;
}

Page& Page::paragraph(const std::string& text)
{
    body_ += "<p>" + escape(text) + "</p>\n";
    return *this;
}

Page& Page::facts(const Facts& facts)
{
    // An empty list adds nothing, not even an empty dl element.
    if (facts.empty()) return *this;
    body_ += "<dl class=\"facts\">\n";
    for (const auto& [name, value] : facts) body_ += "<dt>" + escape(name) + "</dt><dd>" + escape(value) + "</dd>\n";
    body_ += "</dl>\n";
    return *this;
}

Page& Page::table(const Table& table)
{
    body_ += table.html();
    return *this;
}

Page& Page::figure(const std::string& svg, const std::string& caption, bool half)
{
    // Figures are numbered from 1 in the order added, giving prefixes f1-, f2- and so on.
    // Identical ids in two plots therefore end up distinct in the page.
    ++figures_;
    body_ += std::string(half ? "<figure class=\"half\">" : "<figure>") + "\n" + inline_svg(svg, "f" + std::to_string(figures_) + "-", caption) + "\n";
    // The caption is used twice: as the SVG's title inside inline_svg, and as a visible
    // figcaption, which is left out when empty.
    if (!caption.empty()) body_ += "<figcaption>" + escape(caption) + "</figcaption>\n";
    body_ += "</figure>\n";
    return *this;
}

Page& Page::footer(const std::string& text)
{
    // A later call replaces the earlier footer text. The footer is only placed, after the body,
    // when html() runs.
    footer_ = text;
    return *this;
}

std::string Page::html() const
{
    std::string s = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The same escaped title serves as both the head's title and the h1 below.
    s += "<title>" + escape(title_) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    s += "<h1>" + escape(title_) + "</h1>\n" + body_;
    if (!footer_.empty()) s += "<footer>" + escape(footer_) + "</footer>\n";
    return s + "</body>\n</html>\n";
}

void Page::write(const std::string& path, const std::string& what) const
{
    // The page is rendered before write_whole is called, so the callback only streams finished
    // text.
    const std::string page = html();
    driver::write_whole(path, what, [&](std::ostream& out) { out << page; });
}

}  // namespace qvx::report
