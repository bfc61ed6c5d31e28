/*
 * Runs the tool's conformance command as a separate process and checks it from the outside, by its
 * exit status, its printed text and the files it writes. RunTool collects the status and the
 * merged output, and Lines splits that text so it can be matched with the entries of the JSON. The
 * JSON serves as the reference for both the printed table and the HTML page. Each test works in a
 * folder of its own, which is removed afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// A status of -1 means that the tool could not be started or did not exit normally.
struct Outcome {
    int status = -1;
    std::string out;
};

Outcome RunTool(const std::string& arguments)
{
    Outcome outcome;
    const std::string command = std::string(ECHOCANCEL_CLI) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return outcome;
    char buffer[4096];
    size_t n;
    // The output is read to its end before pclose waits for the tool; otherwise a tool with much
    // to print could block on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        outcome.out.append(buffer, n);
    const int raw = ::pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ConformanceCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name together keep tests apart, even when they run in
        // parallel processes.
        dir = fs::temp_directory_path() /
              ("echocancel_conformance_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// The printed table and the JSON say the same: every entry's line is printed, in order, and the
// exit status and the closing count follow the pass/fail figures.
TEST_F(ConformanceCommand, PrintedLinesMatchTheJson)
{
    const fs::path json = dir / "run.json", report = dir / "run.html";
    const Outcome run = RunTool("conformance --rate 8000 --json " + json.string() + " --report " + report.string());
    const std::vector<std::string> printed = Lines(run.out);
    std::ifstream in(json);
    const nlohmann::json doc = nlohmann::json::parse(in);
    const nlohmann::json& tests = doc.at("tests");
    ASSERT_GE(tests.size(), 18u);
    ASSERT_EQ(printed.size(), tests.size() + 2) << run.out;  // header, the lines, the count
    int failed = 0;
    for (size_t i = 0; i < tests.size(); ++i) {
        const nlohmann::json& t = tests[i];
        SCOPED_TRACE(t.at("id").get<std::string>());
        // printed[0] is the header, so entry i is on line i + 1.
        EXPECT_EQ(printed[i + 1], t.at("line").get<std::string>());
        EXPECT_EQ(t.at("rate"), 8000);
        const std::string line = printed[i + 1];
        EXPECT_NE(line.find(t.at("figure_text").get<std::string>()), std::string::npos);
        EXPECT_NE(line.find(t.at("requirement").get<std::string>()), std::string::npos);
        // Both words have four letters, so the last four characters are the verdict.
        EXPECT_EQ(line.substr(line.size() - 4), t.at("pass").get<bool>() ? "pass" : "FAIL");
        EXPECT_FALSE(t.at("source").get<std::string>().empty());
        failed += t.at("pass").get<bool>() ? 0 : 1;
    }
    EXPECT_EQ(doc.at("failed"), failed);
    // rfind from position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(printed.back().rfind(std::to_string(tests.size() - failed) + " passed, " + std::to_string(failed) +
                                       " failed",
                                   0),
              0u)
        << printed.back();
    // A finished run with failed tests exits with 5, apart from the 2 and 4 that the test below
    // expects for bad options and unwritable files.
    EXPECT_EQ(run.status, failed == 0 ? 0 : 5);

    std::ifstream page(report);
    const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    for (const nlohmann::json& t : tests)
        EXPECT_NE(html.find("id=\"t8000-" + t.at("id").get<std::string>() + "\""), std::string::npos);
    // The closing tag has 7 characters, so a start at size - 8 leaves exactly one character after
    // it; a page cut short would not end this way.
    EXPECT_EQ(html.rfind("</html>"), html.size() - 8);
}

TEST_F(ConformanceCommand, RefusesBadOptionsAndWritesNothing)
{
    struct Case {
        std::string arguments, message;
    };
    const fs::path json = dir / "run.json";
    // Each case must be refused with status 2. The last one gives the same path for the JSON and
    // the page, where one would overwrite the other.
    for (const Case& c : {Case{"--rate 44100", "--rate: '44100' is not 8000, 16000 or both"},
                          Case{"--fast", "unknown option '--fast'"},
                          Case{"--json " + json.string() + " --report " + json.string(), "name the same file"}}) {
        SCOPED_TRACE(c.arguments);
        const Outcome run = RunTool("conformance " + c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    // The folder "missing" is not created, so the JSON cannot be opened for writing, and the
    // message must name the path.
    const Outcome unwritable = RunTool("conformance --rate 8000 --json " + (dir / "missing" / "run.json").string());
    EXPECT_EQ(unwritable.status, 4);
    EXPECT_NE(unwritable.out.find("missing/run.json"), std::string::npos) << unwritable.out;
    EXPECT_FALSE(fs::exists(json));
}

}  // namespace
