// The files qvx_perf and qvx_eval write, and the inputs they read, run as a
// user runs them: outputs refused before the run, written whole, plots that
// must exist; image headers and memory checked before anything is decoded.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_util.h"

namespace {

namespace fs = std::filesystem;
using qvx_test::RunResult;

const std::string kFake = QVX_FAKE_LIB_DIR "/libquorvix.so";
// Used only by qvx_eval runs below, where every image must get an answer for the run to be scored
// through to the end.
const std::string kAnswers = QVX_BROKEN_DIR "/none/libquorvix.so";  // answers every call

// Every message check goes through this substring test, so a case names only the part of stderr or
// stdout it relies on.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// PNG bytes up to the header, declaring width x height pixels: enough for
// the size check, never decodable.
std::string png_header(uint32_t width, uint32_t height)
{
    // The eight-byte PNG signature, then the IHDR chunk's length field (13 data bytes) and its
    // type.
    std::string b = "\x89PNG\r\n\x1a\n";
    b += std::string("\0\0\0\x0d", 4) + "IHDR";
    // Width, then height, each as four big-endian bytes: 8192 is 0x00002000, so it is written as
    // 00 00 20 00.
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
    // Bit depth 8 and colour type 2, then compression, filter and interlace all 0; the four zero
    // bytes take the place of the chunk's CRC, and no image data follows.
    b += std::string("\x08\x02\0\0\0", 5) + std::string(4, '\0');
    return b;
}

// A scratch directory with a library copy, an image, a labels file naming
// it, a FIFO and a directory.
class Outputs : public ::testing::Test {
protected:
    // Order matters: in.jpg must exist before the hard link and the images/ copy are made, and
    // l.so before the symbolic link to it. hard.jpg and soft.so let a case name an input by a
    // second path. L.csv names in.jpg relative to its own folder, the scratch root.
    Outputs()
    {
        fs::copy_file(kFake, p("l.so"));
        qvx_test::write_file(p("in.jpg"), qvx_test::person_jpeg(40));
        fs::create_hard_link(p("in.jpg"), p("hard.jpg"));
        fs::create_symlink(p("l.so"), p("soft.so"));
        qvx_test::write_file(p("L.csv"), "file,hair\nin.jpg,0\n");
        // Opening a FIFO for writing with no reader would block, so a case that names it shows the
        // tool looked at the file's type without opening it.
        mkfifo(p("fifo").c_str(), 0600);
        fs::create_directory(p("dir"));
        // images/ holds a copy, not a link, so conform's --images folder has an input of its own,
        // apart from in.jpg at the root.
        fs::create_directory(p("images"));
        fs::copy_file(p("in.jpg"), p("images/in.jpg"));
    }

    // Every path in these tests is absolute under the scratch root, so each expected message can
    // be built from the same string the tool was given.
    std::string p(const std::string& name) const { return (tree.root() / name).string(); }

    // args is taken by value so the program path can be put in front as argv[0]; the program runs
    // in the tree's work directory with env added to its environment.
    RunResult run(const char* program, std::vector<std::string> args, std::vector<std::string> env = {}) const
    {
        args.insert(args.begin(), program);
        return qvx_test::run_program(args, tree.workdir().string(), env);
    }
    RunResult perf(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const
    {
        return run(QVX_PERF_BIN, args, env);
    }
    RunResult eval(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const
    {
        return run(QVX_EVAL_BIN, args, env);
    }

    // Environment whose gnuplot says it worked and draws nothing.
    std::vector<std::string> silent_gnuplot() const
    {
        // The script is put in root/bin, and that directory goes first on PATH, so this gnuplot is
        // found before any other.
        fs::create_directories(p("bin"));
        qvx_test::write_file(p("bin/gnuplot"), "#!/bin/sh\nexit 0\n");
        // owner_all gives the owner read, write and execute; without execute the script could not
        // be run from PATH.
        fs::permissions(p("bin/gnuplot"), fs::perms::owner_all);
        return {"PATH=" + p("bin") + ":" + std::getenv("PATH")};
    }

    // Every path and run of this fixture lies under this scratch tree.
    qvx_test::ScratchTree tree;
};

TEST_F(Outputs, RefusedBeforeTheRunWithStatusTwoLeavingEveryFileAsItWas)
{
    const std::string lib = p("l.so"), img = p("in.jpg"), labels = p("L.csv");
    // Each base list would be accepted as it stands; a case appends only the output under test, so
    // the refusal it sees comes from that output alone.
    const std::vector<std::string> perf_base = {"--lib", lib, "--image", img, "--iterations", "3"};
    const std::vector<std::string> acc_base = {"accuracy", "--lib", lib, "--labels", labels};
    const std::vector<std::string> conf_base = {"conform", "--lib", lib, "--images", p("images")};
    // base is taken by value, so appending to it leaves the three base lists unchanged for the
    // next case.
    const auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // tool picks the binary, args is the whole command line after it, and says is a part of stderr
    // that must appear.
    const struct {
        const char* tool;  // "perf" or "eval"
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        // The output names an input: by path, hard link or symbolic link.
        {"perf", with(perf_base, {"--json", lib}), "--json " + lib + ": is an input of the run (--lib"},
        {"perf", with(perf_base, {"--csv", img}), "--csv " + img + ": is an input of the run (--image"},
        {"perf", with(perf_base, {"--json", p("hard.jpg")}), "is an input of the run (--image " + img},
        {"perf", with(perf_base, {"--json", p("soft.so")}), "is an input of the run (--lib " + lib},
        {"perf", with(perf_base, {"--json", p("new.json"), "--csv", p("dir/../new.json")}),
         "is also the output of --json"},
        {"eval", with(acc_base, {"--json", labels}), "is an input of the run (--labels"},
        {"eval", with(acc_base, {"--json", img}), "is an input of the run (" + labels + ":2:"},
        {"eval", with(acc_base, {"--json", lib}), "is an input of the run (--lib"},
        {"eval", with(acc_base, {"--json", p("dir/confusion_hair.png"), "--plot", p("dir")}),
         "is also the output of --plot"},
        {"eval", with(conf_base, {"--json", p("images/in.jpg")}), "is an input of the run (--images"},
        {"eval", with(conf_base, {"--json", lib}), "is an input of the run (--lib"},
        // Not a regular file: never opened, so a FIFO cannot block.
        {"perf", with(perf_base, {"--json", p("fifo")}), "is a FIFO, not a regular file"},
        {"perf", with(perf_base, {"--json", "/dev/full"}), "is a device, not a regular file"},
        {"perf", with(perf_base, {"--csv", p("dir")}), "is a directory, not a"},
        {"eval", with(acc_base, {"--json", p("fifo")}), "is a FIFO"},
        {"eval", with(conf_base, {"--json", p("fifo")}), "is a FIFO"},
        {"perf", with(perf_base, {"--db", p("fifo")}), "--db " + p("fifo") + ": is a FIFO, not a regular file"},
        {"eval", with(conf_base, {"--db", "/dev/full"}), "--db /dev/full: is a device, not a regular file"},
        // No directory is made for an output, nor a parent for --plot DIR.
        {"perf", with(perf_base, {"--json", p("no/dir/x.json")}), "the directory '" + p("no/dir") + "' does not exist"},
        {"eval", with(acc_base, {"--json", p("no/x.json")}), "the directory '" + p("no") + "' does not exist"},
        {"eval", with(acc_base, {"--plot", p("no/dir")}), "the directory '" + p("no") + "' does not exist"},
    };
    // The inputs' bytes are read before any case runs, so the checks after the loop show that no
    // refused run changed them.
    const std::string lib_bytes = qvx_test::read_file(lib), img_bytes = qvx_test::read_file(img);
    for (const auto& c : cases) {
        // Any tool other than "perf" goes to qvx_eval.
        const RunResult r = std::string(c.tool) == "perf" ? perf(c.args) : eval(c.args);
        // The last argument is the path under test in most cases, which is enough to tell the
        // cases apart in a failure message.
        const std::string what = std::string(c.tool) + " " + c.args.back();
        // Status 2 is the usage-error status: every refusal here is a usage error, not a failed
        // run.
        EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << what << "\n" << r.err;
        // With no mention of qvx_batch on stdout, the refusal came before any measuring.
        EXPECT_FALSE(has(r.out, "qvx_batch")) << what;
    }
    EXPECT_EQ(qvx_test::read_file(lib), lib_bytes);
    EXPECT_EQ(qvx_test::read_file(img), img_bytes);
    EXPECT_EQ(qvx_test::read_file(labels), "file,hair\nin.jpg,0\n");
    // new.json was named by the case that gives --json and --csv the same file through dir/..; its
    // absence shows the refusal created nothing.
    EXPECT_FALSE(fs::exists(p("new.json")));
    // Three cases named outputs under no/, and none of them made that directory.
    EXPECT_FALSE(fs::exists(p("no")));
}

TEST_F(Outputs, WrittenWholeOverOlderFilesWithNothingLeftBeside)
{
    // Each output first holds "old", so every check below shows the file was replaced whole.
    // r.png.data.csv lies beside the plot and must not be touched.
    for (const char* name : {"r.json", "r.csv", "r.png", "r.png.data.csv", "a.json"}) qvx_test::write_file(p(name), "old");
    RunResult r = perf({"--lib", kFake, "--image", p("in.jpg"), "--iterations", "3", "--warmup", "0", "--batch", "2", "--json", p("r.json"),
                        "--csv", p("r.csv"), "--plot", p("r.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind("{", 0) == 0 means the file now starts with '{', so none of "old" is left before the
    // JSON.
    EXPECT_EQ(qvx_test::read_file(p("r.json")).rfind("{", 0), 0u);
    // The header and 3 timed calls, no warm-up.
    EXPECT_EQ(qvx_test::split_lines(qvx_test::read_file(p("r.csv"))).size(), 4u);
    // Bytes 1 to 3 of any PNG file are "PNG", the letters of the signature.
    EXPECT_EQ(qvx_test::read_file(p("r.png")).substr(1, 3), "PNG");
    EXPECT_EQ(qvx_test::read_file(p("r.png.data.csv")), "old") << "a file beside the plot is not the plot's";

    // plots/ does not exist yet: --plot may make DIR itself when its parent (the root) exists,
    // unlike the refused no/dir case, whose parent is missing.
    r = eval({"accuracy", "--lib", kAnswers, "--labels", p("L.csv"), "--json", p("a.json"), "--plot", p("plots")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvx_test::read_file(p("a.json")).rfind("{", 0), 0u);
    // The plot is named after the labels file's attribute column, hair.
    EXPECT_EQ(qvx_test::read_file(p("plots/confusion_hair.png")).substr(1, 3), "PNG");

    // No temporary file is left in either directory.
    for (const fs::path& dir : {tree.root(), fs::path(p("plots"))})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A folder and file named in another system's encoding (not UTF-8) are
// measured, written to JSON with U+FFFD in place of the bad byte and stored.
TEST_F(Outputs, NamesThatAreNotUtf8AreWrittenAndStored)
{
    // Both the folder's and the file's name hold a byte that is not valid UTF-8 where it stands.
    const std::string dir = p("lat\xE9n"), img = dir + "/caf\xE9.jpg";
    fs::create_directory(dir);
    fs::copy_file(p("in.jpg"), img);
    // The labels file sits in the same folder and names the image relative to it.
    qvx_test::write_file(dir + "/L.csv", "file,hair\ncaf\xE9.jpg,0\n");
    // The JSON and the database are shared by all three cases: the JSON is removed before each
    // run, while the database gathers all three runs.
    const std::string json = p("r.json"), db = p("h.db");
    const struct {
        const char* tool;
        std::vector<std::string> args;
    } cases[] = {
        {"perf", {"--lib", kFake, "--image", img, "--iterations", "3", "--json", json, "--db", db}},
        {"eval", {"accuracy", "--lib", kAnswers, "--labels", dir + "/L.csv", "--json", json, "--db", db}},
        {"eval", {"conform", "--lib", kAnswers, "--images", dir, "--skip", "two_threads", "--json", json, "--db", db}},
    };
    for (const auto& c : cases) {
        // Removing the JSON first keeps a case that writes nothing from passing on the previous
        // case's file.
        fs::remove(json);
        const RunResult r = std::string(c.tool) == "perf" ? perf(c.args) : eval(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        // Any stderr mention of --db would be a warning that the run was not stored.
        EXPECT_FALSE(has(r.err, "--db")) << r.err;  // stored, no warning
        const std::string text = qvx_test::read_file(json);
        // \xEF\xBF\xBD is U+FFFD in UTF-8, so the folder's name must appear in the JSON with only
        // its bad byte replaced.
        EXPECT_TRUE(has(text, "lat\xEF\xBF\xBDn")) << c.args[0] << ": " << text.substr(0, 300);
    }
}

TEST_F(Outputs, APlotThatIsNotDrawnFailsTheRunAndKeepsTheOlderOne)
{
    qvx_test::write_file(p("r.png"), "old");
    // This gnuplot exits 0 but draws nothing, so the tool has to look for the file itself instead
    // of trusting gnuplot's status.
    RunResult r = perf({"--lib", kFake, "--image", p("in.jpg"), "--iterations", "3", "--plot", p("r.png")}, silent_gnuplot());
    // Status 1 marks a failed run, not a usage error: the options were all accepted.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "qvx_perf: cannot write --plot file " + p("r.png") + ": nothing was written")) << r.err;
    // The older plot is kept byte for byte when no new one was drawn.
    EXPECT_EQ(qvx_test::read_file(p("r.png")), "old");

    // dir exists and the labels name the hair attribute, so the plot that is not drawn is
    // dir/confusion_hair.png.
    r = eval({"accuracy", "--lib", kAnswers, "--labels", p("L.csv"), "--plot", p("dir")}, silent_gnuplot());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "confusion_hair.png")) << r.err;
    // No empty or partial plot is left where the undrawn one would go.
    EXPECT_FALSE(fs::exists(p("dir/confusion_hair.png")));
}

TEST_F(Outputs, ImagesAreMeasuredByTheirHeaderBeforeDecoding)
{
    // Its header declares 60000 x 60000, that is 3.6e9 pixels, well over the limit of 67108864
    // (8192 x 8192).
    qvx_test::write_file(p("huge.jpg"), qvx_test::oversized_jpeg());
    // 8192 x 8192 is within the pixel limit: 192 MiB decoded; 256 threads of
    // 256 slots and the input itself are 65537 copies, 12583104 MiB.
    qvx_test::write_file(p("big.png"), png_header(8192, 8192));
    qvx_test::write_file(p("big.csv"), "file,hair\nhuge.jpg,0\nin.jpg,0\n");
    const struct {
        const char* tool;
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {"perf", {"--lib", kFake, "--image", p("huge.jpg")}, 2,
         "qvx_perf: cannot decode image " + p("huge.jpg") + ": 60000 x 60000 pixels is over the limit of 67108864"},
        {"perf", {"--lib", kFake, "--image", p("big.png"), "--batch", "256", "--threads", "256"}, 1,
         "qvx_perf: not enough memory for 65537 decoded copies of " + p("big.png") + ": 12583104 MiB needed, "},
        // An image that cannot be read is named and not scored; the others are.
        {"eval", {"accuracy", "--lib", kAnswers, "--labels", p("big.csv")}, 0,
         "60000 x 60000 pixels is over the limit of 67108864 (8192 x 8192) (line 2); not scored"},
    };
    for (const auto& c : cases) {
        const RunResult r = std::string(c.tool) == "perf" ? perf(c.args) : eval(c.args);
        // perf stops with status 2 at the pixel limit and with 1 for lack of memory, while eval
        // goes on and exits 0 after naming the image it could not score.
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
}

TEST_F(Outputs, LabelsNamingImagesOutsideTheirFolderNeedAllowOutside)
{
    fs::create_directory(p("sub"));
    // ../in.jpg leaves sub/ for the in.jpg at the scratch root.
    qvx_test::write_file(p("sub/L.csv"), "file,hair\n../in.jpg,0\n");
    RunResult r = eval({"accuracy", "--lib", kAnswers, "--labels", p("sub/L.csv")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(has(r.err, "qvx_eval: " + p("sub/L.csv") + ":2: image path '../in.jpg' climbs out")) << r.err;
    r = eval({"accuracy", "--lib", kAnswers, "--labels", p("sub/L.csv"), "--allow-outside"});
    // With --allow-outside the same path is read, and its one image is scored.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "1 scored")) << r.out;
}

}  // namespace
