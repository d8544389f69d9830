// Helpers for the end-to-end tests: scratch trees, running a program with a
// given working directory and environment, and splitting its output.
#ifndef QVX_TESTS_E2E_UTIL_H
#define QVX_TESTS_E2E_UTIL_H

#include <filesystem>
#include <string>
#include <vector>

namespace qvx_test {

struct RunResult {
    int status;       // exit status, or 128 + signal number
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// Runs argv[0] with the arguments argv[1..] in cwd, with the caller's
// environment plus the NAME=value entries of env (which replace any of the
// same name).
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env);

// Environment that puts the library test double in front of the real one.
std::vector<std::string> with_fake_library(std::vector<std::string> env);

// A temporary directory laid out as the project: linux/test is the
// benchmark's working directory, data/QuorvixImageData holds its images.
// Removed with its contents on destruction.
class ScratchTree {
public:
    ScratchTree();
    explicit ScratchTree(const std::filesystem::path& root);  // takes over root, emptied first
    ~ScratchTree();
    ScratchTree(const ScratchTree&) = delete;
    ScratchTree& operator=(const ScratchTree&) = delete;

    std::filesystem::path root() const { return root_; }
    std::filesystem::path workdir() const { return root_ / "linux" / "test"; }
    std::filesystem::path images() const { return root_ / "data" / "QuorvixImageData"; }

private:
    void lay_out();
    std::filesystem::path root_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Lines of text without their '\n'; a final '\n' does not start a line.
std::vector<std::string> split_lines(const std::string& text);

// JPEG bytes of a drawn person crop of the given width.
std::string person_jpeg(int width);

// JPEG bytes whose frame header declares 60000 x 60000 pixels: more than the
// decoder allows, which makes cv::imread throw rather than return empty.
std::string oversized_jpeg();

}  // namespace qvx_test

#endif  // QVX_TESTS_E2E_UTIL_H
