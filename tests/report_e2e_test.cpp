// qvx_report end to end. qvx_report_e2e is the report built with its image
// directory fixed at QVX_REPORT_TEST_ROOT, which these tests fill.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_util.h"
#include "gbk.h"

namespace {

using qvx_test::RunResult;
using qvx_test::ScratchTree;

// The word each of the fourteen positions shows for class index 0. The fake library leaves each
// result as the record's default constructor made it, so every image's line is these words unless
// a test sets indices.
const std::vector<std::string> kEntryZero = {"长发", "未戴眼镜", "未戴口罩", "未戴围巾", "T恤/背心", "黑", "纯色",
                                             "无包", "男", "小孩", "黑", "正面", "无", "无"};

// Gives the path exactly as the report prints it. QVX_REPORT_TEST_ROOT is joined to the literal at
// compile time and then to the number, so image_path(3) ends in "/data/QuorvixImageData/3.jpg".
std::string image_path(int index)
{
    return QVX_REPORT_TEST_ROOT "/data/QuorvixImageData/" + std::to_string(index) + ".jpg";
}

// The label line of fourteen UTF-8 words, in GBK, each followed by a space.
std::string gbk_line(const std::vector<std::string>& words)
{
    std::string line;
    // Each word is converted on its own and followed by a space, so {"a", "b"} gives "a b ", with
    // the trailing space the report prints.
    for (const std::string& w : words) line += qvx_test::utf8_to_gbk(w) + " ";
    return line;
}

// One image's block, with the notices printed before it.
std::string block(int index, const std::string& labels, const std::string& notices = "")
{
    // A block is the notices (each ending in its own newline), an empty line, the path with a
    // trailing space, then the label line. block(0, L) with no notices is "\n" + path + " \n" + L
    // + "\n".
    return notices + "\n" + image_path(index) + " \n" + labels + "\n";
}

// Each test gets a fresh ScratchTree at QVX_REPORT_TEST_ROOT, because the binary's image directory
// is fixed there and cannot be pointed elsewhere.
class ReportRun : public ::testing::Test {
protected:
    ReportRun() : tree_(QVX_REPORT_TEST_ROOT)
    {
        // Image i is person_jpeg(100 + i). The call logs below expect width 100 + i, height twice
        // that, and three channels, so each process call can be matched to its image.
        for (int i = 0; i < 10; ++i) qvx_test::write_file(tree_.images() / (std::to_string(i) + ".jpg"), qvx_test::person_jpeg(100 + i));
    }

    RunResult report(const std::vector<std::string>& env) const
    {
        // Runs the binary with the scratch work directory as its current directory and exactly the
        // given environment.
        return qvx_test::run_program({QVX_REPORT_E2E_BIN}, tree_.workdir().string(), env);
    }

    // Adds to env what makes the binary load the fake library instead of the project's own.
    RunResult fake_report(std::vector<std::string> env) const { return report(qvx_test::with_fake_library(std::move(env))); }

    ScratchTree tree_;
};

}  // namespace

TEST_F(ReportRun, UntouchedResultsPrintEntryZeroOfEveryTable)
{
    // The fake appends one line per library call to this file.
    const std::string log = (tree_.root() / "calls.log").string();
    const RunResult run = fake_report({"QVX_FAKE_LOG=" + log});

    std::string expected = "fake-quorvix 9.9\n";
    for (int i = 0; i < 10; ++i) expected += block(i, gbk_line(kEntryZero));
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.status, 0);

    const std::vector<std::string> calls = qvx_test::split_lines(qvx_test::read_file(log));
    // Twelve calls: one init, one process per image (ten), one release.
    ASSERT_EQ(calls.size(), 12u);
    EXPECT_EQ(calls[0], "init mode=10 gpuid=3 engine=201 max_batch=1 serialize_file=QVX");
    // calls[1 + i] belongs to image i. For image 3 this is w=103 h=206 c=3, so the images are
    // processed in index order.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(calls[1 + i], "process handle=set data=set w=" + std::to_string(100 + i) + " h=" +
                                    std::to_string(2 * (100 + i)) + " c=3");
    // Release comes once, last, still with a handle set.
    EXPECT_EQ(calls[11], "release handle=set");
}

TEST_F(ReportRun, IndicesSelectTheirWordsAndOutOfRangeShowsTheNumber)
{
    struct Case {
        const char* indices;
        std::string labels;
        std::string after = "";  // the line after the ten blocks
    };
    const Case cases[] = {
        {"2,1,1,1,5,3,2,1,1,1,4,2,1,1",
         gbk_line({"其他", "戴眼镜", "戴口罩", "戴围巾", "其他", "多色", "条纹", "背包", "女", "成人", "其他", "侧面", "有", "有"})},
        {"1,0,0,0,3,1,3,0,2,2,2,1,0,1",
         gbk_line({"短发", "未戴眼镜", "未戴口罩", "未戴围巾", "羽绒服/大衣/风衣/外套/夹克/西服", "白", "格子", "无包", "其他", "其他",
                   "红", "背面", "无", "有"})},
        // Every one of the 14 is outside its position's classes, in all ten
        // images: 140, the first at image 0, position 0 (3 of 0..2). The run
        // fails.
        {"3,-1,2,2,6,5,4,2,3,3,5,3,2,99", "[?3] [?-1] [?2] [?2] [?6] [?5] [?4] [?2] [?3] [?3] [?5] [?3] [?2] [?99] ",
         "140 class indices out of range (first: image 0, position 0: 3 (classes 0..2))\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indices);
        // QVX_FAKE_INDICES gives the fourteen res_index values the fake writes into every result,
        // one per position, in order.
        const RunResult run = fake_report({std::string("QVX_FAKE_INDICES=") + c.indices});
        std::string expected = "fake-quorvix 9.9\n";
        for (int i = 0; i < 10; ++i) expected += block(i, c.labels);
        EXPECT_EQ(run.out, expected + c.after);
        // Only the out-of-range case ends with a summary line, and only that case must exit 1.
        EXPECT_EQ(run.status, c.after.empty() ? 0 : 1);
    }
}

TEST_F(ReportRun, BadImagesAreNamedBeforeTheirBlocksAndExitOne)
{
    // Image 2 becomes a named pipe that no one writes to.
    std::filesystem::remove(tree_.images() / "2.jpg");
    ASSERT_EQ(mkfifo((tree_.images() / "2.jpg").c_str(), 0600), 0);  // must not block the run
    std::filesystem::remove(tree_.images() / "4.jpg");
    // Image 7 exists but cannot be decoded. Image 9 is a JPEG that the report must also reject.
    qvx_test::write_file(tree_.images() / "7.jpg", "not a jpeg");
    qvx_test::write_file(tree_.images() / "9.jpg", qvx_test::oversized_jpeg());
    const std::string log = (tree_.root() / "calls.log").string();
    const RunResult run = fake_report({"QVX_FAKE_LOG=" + log});

    std::string expected = "fake-quorvix 9.9\n";
    for (int i = 0; i < 10; ++i) {
        const bool bad = i == 2 || i == 4 || i == 7 || i == 9;
        // A rejected image still gets its block, with the entry-zero words, because its result is
        // never filled.
        expected += block(i, gbk_line(kEntryZero), bad ? "imread failed: " + image_path(i) + "\n" : "");
    }
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> calls = qvx_test::split_lines(qvx_test::read_file(log));
    ASSERT_EQ(calls.size(), 12u);
    // calls[5] is image 4, the missing file. A failed read still reaches qvx_process, with an
    // empty record: null data, zero width and height, and one channel. So no image is skipped and
    // the count stays twelve.
    EXPECT_EQ(calls[5], "process handle=set data=null w=0 h=0 c=1");
}

TEST_F(ReportRun, FailedCallsAreNamedBeforeTheirBlocksAndExitOne)
{
    struct Case {
        const char* name;
        std::vector<std::string> env;
        int fail_every;  // the double fails calls 1 .. 10 whose number is a multiple of this
        int status;
    };
    const Case cases[] = {
        {"every call", {"QVX_FAKE_PROCESS_STATUS=-14"}, 1, -14},
        {"every second call", {"QVX_FAKE_PROCESS_STATUS=-9", "QVX_FAKE_FAIL_EVERY=2"}, 2, -9},
        {"a positive status fails too", {"QVX_FAKE_PROCESS_STATUS=3", "QVX_FAKE_FAIL_EVERY=5"}, 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = fake_report(c.env);
        std::string expected = "fake-quorvix 9.9\n";
        for (int i = 0; i < 10; ++i) {
            // Call numbers 1..10 are images 0..9. With fail_every 2, images 1, 3, 5, 7 and 9 fail;
            // with 5, images 4 and 9 fail.
            const bool failed = (i + 1) % c.fail_every == 0;
            // The status is printed as the library returned it, positive values included.
            expected += block(i, gbk_line(kEntryZero), failed ? "qvx_process failed: status " + std::to_string(c.status) + "\n" : "");
        }
        EXPECT_EQ(run.out, expected);
        // The exit code is 1 whatever the failing status was; -14 is not passed through.
        EXPECT_EQ(run.status, 1);
    }
}

TEST_F(ReportRun, FailedInitIsReportedAndTheBlocksStillFollow)
{
    // Only init fails. The process calls still run on the fake and leave results at their
    // defaults.
    const RunResult run = fake_report({"QVX_FAKE_INIT_STATUS=-1"});
    std::string expected = "fake-quorvix 9.9\nqvx_init failed!\n";
    for (int i = 0; i < 10; ++i) expected += block(i, gbk_line(kEntryZero));
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.status, 1);
}

TEST_F(ReportRun, ProjectLibraryOnTheCommittedImagesReadsThroughIconv)
{
    for (int i = 0; i < 10; ++i) {
        const std::string name = std::to_string(i) + ".jpg";
        // The fixture already wrote images under these names, hence overwrite_existing.
        std::filesystem::copy_file(QVX_SOURCE_DIR "/data/QuorvixImageData/" + name, tree_.images() / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The README's way of reading the report on a UTF-8 terminal.
    // The program's path goes in as $0, never into the script's text, so that
    // no character of the checkout's path can change the script.
    const std::string pipeline = "set -o pipefail; \"$0\" | iconv -f GBK -t UTF-8";
    // bash -c sets $0 to the argument after the script. With pipefail, a failing binary fails the
    // whole pipeline even though iconv, the last command, succeeds.
    const RunResult run =
        qvx_test::run_program({"/bin/bash", "-c", pipeline, QVX_REPORT_E2E_BIN}, tree_.workdir().string(), {});
    // A zero status also means iconv accepted every byte as GBK.
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");

    const std::vector<std::string> lines = qvx_test::split_lines(run.out);
    // 31 lines: the version line plus ten blocks of three lines each (empty line, path, labels).
    ASSERT_EQ(lines.size(), 31u);
    // rfind with position 0 checks only for a prefix.
    EXPECT_EQ(lines[0].rfind("libquorvix ", 0), 0u);
    // Upper-body colour is the sixth word; the images are drawn black, white,
    // red, red/white stripes and blue/white checks.
    const char* colours[] = {"黑", "白", "红", "多色", "多色"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[1 + 3 * i], "");
        EXPECT_EQ(lines[2 + 3 * i], image_path(i) + " ");
        std::vector<std::string> words;
        // Splits at each space. Every word is followed by a space, so no empty trailing piece is
        // produced and a full line gives exactly fourteen words.
        for (size_t p = 0, space; (space = lines[3 + 3 * i].find(' ', p)) != std::string::npos; p = space + 1)
            words.push_back(lines[3 + 3 * i].substr(p, space - p));
        ASSERT_EQ(words.size(), 14u);
        EXPECT_EQ(words[5], colours[i]);
        // The first position's word is the same for all five committed images.
        EXPECT_EQ(words[0], "其他");
    }
}
