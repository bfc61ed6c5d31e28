/*
 * Checks the tool's conformance command from outside, by its exit status, its printed text and the
 * JSON and HTML files it leaves. The fixture gives each test a scratch directory, runs the command
 * and hands back status and output, which the tests split into lines and compare with the parsed
 * JSON. One test holds the outputs against each other, one swaps in cancellers from shared
 * libraries, and one feeds the command options it must refuse. The statuses expected here are 0
 * when no line fails, 5 when some do, and 2, 3 or 4 for the refusals.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;

// Splits at newlines and keeps blank lines inside the text, which the line counts below rely on. A
// final newline adds no empty entry: "a\n\nb\n" gives three lines, and empty text gives none.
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
        // The process id and the test's name keep tests that run at the same time in separate
        // processes from sharing, or removing, each other's files.
        dir = fs::temp_directory_path() /
              ("echocancel_conformance_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    // Runs after a failed assertion too, so a failing test leaves no directory behind.
    void TearDown() override { fs::remove_all(dir); }
    // The tool's standard output and error together, as a terminal shows them.
    ToolResult Run(const std::string& arguments) const { return RunTool(ECHOCANCEL_CLI, arguments + " 2>&1", dir); }
    fs::path dir;
};

// The printed table and the JSON say the same: every entry's line is printed, in order, then the
// band's lines, and the exit status and the closing count follow the pass/fail figures.
TEST_F(ConformanceCommand, PrintedLinesMatchTheJson)
{
    const fs::path json = dir / "run.json", report = dir / "run.html";
    const ToolResult run = Run("conformance --rate 8000 --json " + json.string() + " --report " + report.string());
    const std::vector<std::string> printed = Lines(run.out);
    std::ifstream in(json);
    const nlohmann::json doc = nlohmann::json::parse(in);
    const nlohmann::json& tests = doc.at("tests");
    const nlohmann::json& band = doc.at("band");
    // These sizes are asserted, not just expected, because the loop below indexes all three
    // sequences by them and would read past an end if they disagreed.
    ASSERT_GE(tests.size(), 18u);
    ASSERT_EQ(band.size(), tests.size());
    // The canceller, the header, the lines, a blank, two headers, the band's lines, the count.
    ASSERT_EQ(printed.size(), 2 * tests.size() + 6) << run.out;
    EXPECT_EQ(printed[0], "Canceller: " + doc.at("library_version").get<std::string>());
    int failed = 0;
    for (size_t i = 0; i < tests.size(); ++i) {
        const nlohmann::json& t = tests[i];
        SCOPED_TRACE(t.at("id").get<std::string>());
        // Two lines come before the table and three more between it and the band. With 18 tests
        // the table fills indexes 2 to 19, the blank and two headers 20 to 22, the band 23 to 40,
        // and the count is 41, the last of 42.
        EXPECT_EQ(printed[i + 2], t.at("line").get<std::string>());
        EXPECT_EQ(printed[tests.size() + 5 + i], band[i].at("line").get<std::string>());
        // The command line above names no delay band, so this also pins that the band runs by
        // default.
        EXPECT_EQ(band[i].at("runs"), 11);
        EXPECT_EQ(t.at("reported_delay_ms"), 60);
        EXPECT_EQ(t.at("rate"), 8000);
        const std::string line = printed[i + 2];
        EXPECT_NE(line.find(t.at("figure_text").get<std::string>()), std::string::npos);
        EXPECT_NE(line.find(t.at("requirement").get<std::string>()), std::string::npos);
        // Both verdicts are four characters long, so the last four hold either one whole.
        EXPECT_EQ(line.substr(line.size() - 4), t.at("pass").get<bool>() ? "pass" : "FAIL");
        EXPECT_FALSE(t.at("source").get<std::string>().empty());
        failed += t.at("pass").get<bool>() ? 0 : 1;
    }
    EXPECT_EQ(doc.at("failed"), failed);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // text after "failed" is allowed.
    EXPECT_EQ(printed.back().rfind(std::to_string(tests.size() - failed) + " passed, " + std::to_string(failed) +
                                       " failed",
                                   0),
              0u)
        << printed.back();
    EXPECT_EQ(run.status, failed == 0 ? 0 : 5);

    // Quiet: the failed lines, as the table prints them, and the count; the same status.
    const ToolResult quiet = Run("-q conformance --rate 8000 --delay-band off");
    std::vector<std::string> failedLines;
    for (const nlohmann::json& t : tests)
        if (!t.at("pass").get<bool>())
            failedLines.push_back(t.at("line").get<std::string>());
    failedLines.push_back(printed.back());
    EXPECT_EQ(Lines(quiet.out), failedLines) << quiet.out;
    EXPECT_EQ(quiet.status, run.status);

    std::ifstream page(report);
    const std::string html((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    for (const nlohmann::json& t : tests)
        EXPECT_NE(html.find("id=\"t8000-" + t.at("id").get<std::string>() + "\""), std::string::npos);
    // The closing tag has seven characters, so size minus 8 means exactly one character follows
    // it.
    EXPECT_EQ(html.rfind("</html>"), html.size() - 8);
}

// Any canceller behind the same interface runs through --canceller: the library's own shared build
// gives the linked canceller's lines to the bit, and each misbehaving canceller fails what it must.
TEST_F(ConformanceCommand, RunsTheSuiteOnALoadedCanceller)
{
    // Runs the suite and returns its JSON entries keyed by test id; an empty path leaves the
    // option out and so uses the linked canceller. Every call writes the same file, so the entries
    // are copied out before the next run replaces it.
    const auto lines = [&](const std::string& canceller, int expectedStatus) {
        const fs::path json = dir / "run.json";
        const ToolResult run = Run("conformance --rate 8000 --delay-band off --json " + json.string() +
                                    (canceller.empty() ? "" : " --canceller " + canceller));
        EXPECT_EQ(run.status, expectedStatus) << run.out;
        std::ifstream in(json);
        std::map<std::string, nlohmann::json> byId;
        const nlohmann::json doc = nlohmann::json::parse(in);
        for (const nlohmann::json& t : doc.at("tests"))
            byId[t.at("id").get<std::string>()] = t;
        return byId;
    };
    const auto linked = lines("", 5);
    const auto loaded = lines(ECHOCANCEL_SHARED_LIBRARY, 5);
    ASSERT_EQ(linked.size(), loaded.size());
    // With the sizes equal, a lookup that throws on an unknown id proves that both runs hold the
    // same ids.
    for (const auto& [id, t] : linked)
        EXPECT_EQ(loaded.at(id).at("line"), t.at("line")) << id;

    const std::vector<std::string> attenuation = {"2",  "2C", "2B-10", "2B-20", "2B-30",    "2A(b)",
                                                  "3A", "3B", "3C",    "4",     "6.single", "6.dual"};
    // Takes the ids by value, so the shared attenuation list stays unchanged for the next case.
    const auto with = [&](std::vector<std::string> ids, const std::vector<std::string>& more) {
        ids.insert(ids.end(), more.begin(), more.end());
        return ids;
    };
    struct Case {
        std::string library;
        std::vector<std::string> mustFail;
    };
    // Each list is a minimum: further failing lines are accepted, as only the listed ids are
    // looked up.
    for (const Case& c :
         {Case{"mute", with(attenuation, {"9.level", "9.spectrum", "9.step"})},
          Case{"passthrough", with(attenuation, {"9.level"})},
          Case{"halfduplex", with(attenuation, {"3B.P340", "9.level"})}, Case{"frozenadaptation", attenuation},
          Case{"whitecomfortnoise", {"9.spectrum"}}, Case{"echoadded", {"7.single", "7.dual", "3B", "4"}}}) {
        SCOPED_TRACE(c.library);
        const auto faulty = lines(std::string(ECHOCANCEL_FAULTY_DIR) + "/echocancel_" + c.library + ".so", 5);
        // An id absent from the run stops the test here, before the lookup below could throw.
        for (const std::string& id : c.mustFail) {
            ASSERT_EQ(faulty.count(id), 1u) << id;
            EXPECT_FALSE(faulty.at(id).at("pass").get<bool>()) << faulty.at(id).at("line");
        }
    }
}

TEST_F(ConformanceCommand, RefusesBadOptionsAndWritesNothing)
{
    // The message is a fragment to be found anywhere in the output, not the whole of it.
    struct Case {
        std::string arguments, message;
    };
    const fs::path json = dir / "run.json";
    for (const Case& c :
         {Case{"--rate 44100", "--rate: '44100' is not 8000, 16000 or both"}, Case{"--fast", "unknown option '--fast'"},
          Case{"--delay-band maybe", "--delay-band: 'maybe' is not on or off"},
          Case{"--json " + json.string() + " --report " + json.string(), "name the same file"}}) {
        SCOPED_TRACE(c.arguments);
        const ToolResult run = Run("conformance " + c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    // A canceller that cannot be had is named with the reason, before anything runs.
    const std::string notALibrary = ECHOCANCEL_README, noFactory = ECHOCANCEL_NO_FACTORY;
    // The three cases fail at successive stages: no such file, a file that does not load as a
    // library, and a library that loads but lacks the factory function.
    for (const Case& c : {Case{(dir / "missing.so").string(), "missing.so' is not a file"},
                          Case{notALibrary, "cannot load '" + notALibrary + "'"},
                          Case{noFactory, "'" + noFactory + "' does not export GetAECObject"}}) {
        SCOPED_TRACE(c.arguments);
        const ToolResult run = Run("conformance --json " + json.string() + " --canceller " + c.arguments);
        EXPECT_EQ(run.status, 3);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    // The parent directory is never created, so the file cannot be opened for writing.
    const ToolResult unwritable = Run("conformance --rate 8000 --json " + (dir / "missing" / "run.json").string());
    EXPECT_EQ(unwritable.status, 4);
    EXPECT_NE(unwritable.out.find("missing/run.json"), std::string::npos) << unwritable.out;
    // Covers the refused runs above that named this path; the last run wrote to a different one.
    EXPECT_FALSE(fs::exists(json));
}

}  // namespace
