// Writes the project's drawn test images with their labels:
//   qvx_make_images DIR                  the eleven committed images, manifest.csv
//                                        and labels.csv (normally data/QuorvixImageData)
//   qvx_make_images --set drawn DIR      the labelled drawn-people set, labels.csv
//                                        and manifest.csv (normally data/drawn_people)
//   qvx_make_images --set hard DIR       the harder set (hard_set.h) as PNG files of
//                                        the decoded crops, labels.csv and manifest.csv;
//                                        not committed: the tests draw it in memory
// Both are drawn by person_crop.cpp from fixed descriptions, so a run gives the
// committed files byte for byte.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "drawn_set.h"
#include "hard_set.h"
#include "person_crop.h"

namespace {

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing before the check makes a failed flush of the buffered text show in the stream's
    // state. The binary mode writes the text byte for byte, with no newline translation.
    out.close();
    if (!out) std::fprintf(stderr, "qvx_make_images: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// Each committed person is drawn and saved as a JPEG at quality 90, and one manifest row is built
// from the person's description. The first image that cannot be written ends the run with 1, and
// the images already written stay on disk.
int write_committed(const std::string& dir)
{
    std::string manifest = "file,width,height,upper_colour,pattern,second_colour,lower_colour,background\n";
    std::vector<qvx_draw::LabelRow> labels;
    const std::vector<int> jpeg = {cv::IMWRITE_JPEG_QUALITY, 90};
    for (const qvx_draw::Person& p : qvx_draw::committed_people()) {
        const std::string path = dir + "/" + p.file;
        const cv::Mat img = qvx_draw::draw_person(p);
        if (!cv::imwrite(path, img, jpeg)) {
            std::fprintf(stderr, "qvx_make_images: cannot write %s\n", path.c_str());
            return 1;
        }
        // For a plain garment the second colour column is left empty. The plain entries still
        // carry a second colour, which repeats the upper one.
        manifest += p.file + ',' + std::to_string(img.cols) + ',' + std::to_string(img.rows) + ',' + p.upper.name + ',' +
                    qvx_draw::pattern_name(p.pattern) + ',' + (p.pattern == qvx_draw::Pattern::Plain ? "" : p.second.name) +
                    ',' + p.lower.name + ',' + p.background.name + '\n';
        // The labels come from the figure that figure_of builds, which is the figure draw_person
        // draws, so they follow the drawn pixels rather than the manifest's names.
        labels.push_back({p.file, qvx_draw::labels_of(qvx_draw::figure_of(p))});
    }
    // The two CSV files are written only after every image. When the manifest fails, && skips
    // labels.csv and the result is 1.
    return write_file(dir + "/manifest.csv", manifest) && write_file(dir + "/labels.csv", qvx_draw::labels_csv(labels)) ? 0 : 1;
}

int write_drawn(const std::string& dir)
{
    const std::vector<qvx_draw::DrawnImage> set = qvx_draw::drawn_set();
    std::vector<qvx_draw::LabelRow> labels;
    for (const qvx_draw::DrawnImage& d : set) {
        const std::vector<uint8_t> bytes = qvx_draw::encode(d);
        // The bytes are already encoded, so they are written unchanged as a binary string and the
        // file holds exactly the encoder's output.
        if (!write_file(dir + "/" + d.file, std::string(bytes.begin(), bytes.end()))) return 1;
        labels.push_back({d.file, d.labels, d.identity});
    }
    return write_file(dir + "/labels.csv", qvx_draw::labels_csv(labels)) &&
                   write_file(dir + "/manifest.csv", qvx_draw::manifest_csv(set))
               ? 0
               : 1;
}

// Each entry goes through render (drawn, degraded, JPEG round trip) and is then saved as PNG,
// which is lossless, so the file keeps the decoded pixels unchanged.
int write_hard(const std::string& dir)
{
    std::vector<qvx_draw::LabelRow> labels;
    std::string manifest = "file,description\n";
    for (const qvx_hard::Entry& e : qvx_hard::hard_set()) {
        const std::string file = e.name + ".png";
        if (!cv::imwrite(dir + "/" + file, qvx_hard::render(e))) {
            std::fprintf(stderr, "qvx_make_images: cannot write %s/%s\n", dir.c_str(), file.c_str());
            return 1;
        }
        // Only the two labels of the harder set are copied into the drawn set's Labels, so
        // labels.csv shares one format. Every other field keeps its default.
        qvx_draw::Labels l;
        l.upper_colour = e.labels.upper_colour;
        l.clothing_pattern = e.labels.clothing_pattern;
        labels.push_back({file, l, e.identity});
        manifest += file + ',' + qvx_hard::describe(e) + '\n';
    }
    return write_file(dir + "/labels.csv", qvx_draw::labels_csv(labels)) && write_file(dir + "/manifest.csv", manifest) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Draws the project's test images and writes their labels (labels.csv) and manifest (manifest.csv)."};
    std::string set = "committed";
    std::string dir;
    app.add_option("--set", set, "committed: the eleven images of data/QuorvixImageData; drawn: the labelled set of data/drawn_people; hard: the harder set")
        ->check(CLI::IsMember({"committed", "drawn", "hard"}));
    app.add_option("dir", dir, "output directory (created if missing)")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        // A parse error prints through app.exit and still ends with 2, apart from the write
        // failures that end with 1.
        return 2;
    }
    std::error_code ec;
    // The error_code overload reports failure without throwing. A directory that already exists is
    // not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "qvx_make_images: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    try {
        if (set == "hard") return write_hard(dir);
        return set == "drawn" ? write_drawn(dir) : write_committed(dir);
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "qvx_make_images: drawing failed: %s\n", e.what());
        return 1;
    }
}
