/*
 * Parses a CSV labels file into a LabelSet. next_line splits the stream into lines whatever their
 * ending, and split_record splits each line into fields. parse_labels maps the header's columns to
 * attribute positions and then fills one LabelRow per non-blank line. Parsing problems throw
 * LabelsError through fail, so their messages name the file and the line. read_labels adds the
 * file-system side: it opens only a regular file, resolves image paths against the labels file's
 * folder and requires each image to exist.
 */
#include "labels.h"

#include "conform.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace qvx_eval {
namespace {

namespace fs = std::filesystem;

// Never returns, so a caller can use it on a path that would otherwise need a value, as
// parse_index does before std::stoi.
[[noreturn]] void fail(const std::string& name, int line, const std::string& what)
{
    throw LabelsError(name + ":" + std::to_string(line) + ": " + what);
}

// Text from the file as a message shows it: quoted, on one line, cut short.
std::string in_quotes(const std::string& text) { return "'" + printable(text) + "'"; }

// One line without its end: a line ends at "\n", "\r\n" or a lone "\r" (as
// some spreadsheets save CSV). False at the end of the input.
bool next_line(std::istream& in, std::string& text)
{
    text.clear();
    // Reads the stream buffer one character at a time, so a lone '\r' can end a line, which
    // std::getline would not treat as an ending.
    std::streambuf* buf = in.rdbuf();
    for (;;) {
        const int ch = buf->sbumpc();
        if (ch == std::char_traits<char>::eof()) {
            // The eof bit is set only when nothing was read, so a last line without an ending is
            // still returned, and the call after it returns false.
            if (text.empty()) in.setstate(std::ios::eofbit);
            return !text.empty();
        }
        if (ch == '\n') return true;
        if (ch == '\r') {
            // Peeks past '\r' so that "\r\n" counts as one ending and does not produce an extra
            // blank line.
            if (buf->sgetc() == '\n') buf->sbumpc();
            return true;
        }
        text += static_cast<char>(ch);
    }
}

// Splits one CSV record. Fields may be double-quoted ("" inside is a quote);
// spaces around unquoted fields are dropped. Returns false on an unterminated
// quote.
bool split_record(const std::string& text, std::vector<std::string>& fields)
{
    fields.clear();
    std::string field;
    size_t i = 0;
    for (;;) {
        field.clear();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) return false;
                // A doubled quote inside a quoted field is one literal quote, and a single quote
                // closes the field: "a ""b""" gives a "b".
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    // Anything between the closing quote and the next comma is skipped below, so
                    // "x" y, yields just x.
                    break;
                }
                field += text[i++];
            }
            while (i < text.size() && text[i] != ',') ++i;
        } else {
            while (i < text.size() && text[i] != ',') field += text[i++];
            while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
        }
        fields.push_back(field);
        // After a trailing comma the loop runs once more, so "a," gives two fields, the second
        // empty; an empty line gives one empty field.
        if (i >= text.size()) return true;
        ++i;  // the comma
    }
}

// A class index: decimal digits only, within the attribute's classes.
int parse_index(const std::string& name, int line, int pos, const std::string& value)
{
    // A blank field, whether unquoted and trimmed or a quoted "", is an unknown label, not an
    // error.
    if (value.empty()) return kUnknown;
    // At most nine digits keeps std::stoi inside int range, so a longer number is reported as not
    // a class index instead of throwing.
    bool digits = value.size() <= 9;
    for (char ch : value) digits = digits && ch >= '0' && ch <= '9';
    // For an attribute with 3 classes, last is 2: "2" is accepted, "3" fails as out of range and
    // "-1" fails as not a class index.
    const int last = kClassCount[pos] - 1;
    const std::string range = " (" + std::string(attribute_name(pos)) + " has classes 0.." + std::to_string(last) + ")";
    if (!digits) fail(name, line, "column " + std::string(attribute_name(pos)) + ": " + in_quotes(value) + " is not a class index" + range);
    const int index = std::stoi(value);
    if (index > last) fail(name, line, "column " + std::string(attribute_name(pos)) + ": " + value + " is out of range" + range);
    return index;
}

// True for an empty line or one made only of spaces and tabs; such lines are skipped before the
// header and between rows.
bool blank(const std::string& line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

LabelSet parse_labels(std::istream& in, const std::string& name, const std::string& base_dir, bool allow_outside)
{
    LabelSet set;
    set.source = name;
    std::string text;
    std::vector<std::string> fields;
    int line = 0;

    // Header: the first non-blank line.
    bool have_header = false;
    while (!have_header && next_line(in, text)) {
        ++line;
        // A UTF-8 byte-order mark is removed from the first line only, so that the first column
        // name still compares equal to 'file'.
        if (line == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
        if (line == 1 && (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0))
            fail(name, line, "is UTF-16 text; save it as UTF-8");
        have_header = !blank(text);
    }
    if (!have_header) fail(name, std::max(line, 1), "no header line (expected a 'file' column)");
    if (!split_record(text, fields)) fail(name, line, "unterminated quote");

    // Column k of a row feeds position column_pos[k]; -2 is file, -3 identity.
    const int kFile = -2, kIdentity = -3;
    std::vector<int> column_pos;
    bool has_file = false;
    for (const std::string& col : fields) {
        // The negative test on pos is reached only after 'file' and 'identity' have been ruled
        // out, so those two names are recognised whatever attribute_position returns for them.
        int pos = attribute_position(col);
        if (col == "file") {
            if (has_file) fail(name, line, "column 'file' appears twice");
            has_file = true;
            pos = kFile;
        } else if (col == "identity") {
            if (set.has_identity) fail(name, line, "column 'identity' appears twice");
            set.has_identity = true;
            pos = kIdentity;
        } else if (pos < 0) {
            fail(name, line, "unknown column " + in_quotes(col) + " (expected file, identity or an attribute name)");
        } else {
            if (set.has_column[pos]) fail(name, line, "column '" + col + "' appears twice");
            set.has_column[pos] = true;
        }
        column_pos.push_back(pos);
    }
    if (!has_file) fail(name, line, "no 'file' column");

    // Each image once, however its path is written ("a.jpg", "./a.jpg").
    std::map<std::string, int> line_of;
    // Blank lines are skipped but still counted, so every message carries the line number the file
    // shows.
    while (next_line(in, text)) {
        ++line;
        if (blank(text)) continue;
        if (!split_record(text, fields)) fail(name, line, "unterminated quote");
        if (fields.size() != column_pos.size())
            fail(name, line, std::to_string(fields.size()) + " fields, the header has " + std::to_string(column_pos.size()));
        LabelRow row;
        row.line = line;
        // Attribute columns that the header lacks stay kUnknown in every row.
        row.label.fill(kUnknown);
        for (size_t k = 0; k < fields.size(); ++k) {
            if (column_pos[k] == kFile)
                row.file = fields[k];
            else if (column_pos[k] == kIdentity)
                row.identity = fields[k];
            else
                row.label[column_pos[k]] = parse_index(name, line, column_pos[k], fields[k]);
        }
        if (row.file.empty()) fail(name, line, "empty file name");
        const fs::path file(row.file);
        if (!allow_outside) {
            // lexically_normal turns "a/../../x.jpg" into "../x.jpg", so looking at the first
            // element also catches a climb hidden in the middle of a path.
            const char* why = file.is_absolute() ? "is absolute"
                              : *file.lexically_normal().begin() == ".." ? "climbs out of the labels file's folder"
                                                                          : nullptr;
            if (why != nullptr)
                fail(name, line, "image path " + in_quotes(row.file) + " " + why + " (--allow-outside reads it all the same)");
        }
        // The key is the normalised generic path, so "a.jpg" and "./a.jpg" collide; the map keeps
        // the line of the first one for the message.
        const auto [first, fresh] = line_of.emplace(file.lexically_normal().generic_string(), line);
        if (!fresh)
            fail(name, line, "image " + in_quotes(row.file) + " is listed twice (first on line " + std::to_string(first->second) + ")");
        // An empty base_dir, as for a labels file named without a folder, leaves the path as
        // written, relative to the working directory.
        row.path = file.is_absolute() || base_dir.empty() ? row.file : (fs::path(base_dir) / file).string();
        set.rows.push_back(std::move(row));
    }
    // A header with no data rows is refused as well.
    if (set.rows.empty()) fail(name, line, "no labelled rows");
    return set;
}

LabelSet read_labels(const std::string& path, bool allow_outside)
{
    // Only a regular file is opened, so that a FIFO cannot block the run.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw LabelsError(path + ": cannot open the labels file (no such regular file)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw LabelsError(path + ": cannot open the labels file");
    // The labels file's own folder becomes base_dir, so row paths are relative to that file and
    // not to the working directory.
    LabelSet set = parse_labels(in, path, fs::path(path).parent_path().string(), allow_outside);
    // Existence is checked only after the whole file has parsed, so a syntax error anywhere is
    // reported before a missing image.
    for (const LabelRow& row : set.rows)
        if (!fs::is_regular_file(row.path, ec))
            fail(path, row.line, "image file " + in_quotes(row.file) + " not found (looked for " + printable(row.path) + ")");
    return set;
}

}  // namespace qvx_eval
