// Writes the committed test images and their manifest:
//   qvx_make_images <dir>    (normally data/QuorvixImageData)
// The images are drawn by person_crop.cpp and encoded as JPEG at quality 90.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "person_crop.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qvx_make_images <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string manifest_path = dir + "/manifest.csv";
    std::ofstream manifest(manifest_path);
    if (!manifest) {
        std::fprintf(stderr, "cannot write %s\n", manifest_path.c_str());
        return 1;
    }
    manifest << "file,width,height,upper_colour,pattern,second_colour,lower_colour,background\n";
    const std::vector<int> jpeg = {cv::IMWRITE_JPEG_QUALITY, 90};
    for (const qvx_draw::Person& p : qvx_draw::committed_people()) {
        const std::string path = dir + "/" + p.file;
        const cv::Mat img = qvx_draw::draw_person(p);
        if (!cv::imwrite(path, img, jpeg)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        manifest << p.file << ',' << img.cols << ',' << img.rows << ',' << p.upper.name << ','
                 << qvx_draw::pattern_name(p.pattern) << ',' << (p.pattern == qvx_draw::Pattern::Plain ? "" : p.second.name)
                 << ',' << p.lower.name << ',' << p.background.name << '\n';
    }
    return manifest.good() ? 0 : 1;
}
