/*
 * Gives the commands one way to read options and to word mistakes in them. Arguments are first
 * split by SplitShortOptionValues; CLI11 then parses them, and commands made by AddCommand keep
 * what it did not recognise. RefuseExtras looks through those leftovers when the command runs and
 * uses Suggest to name a likely option. Bad values and leftovers end in Fail with a usage error.
 */
#include "common/command_line.h"

#include <algorithm>
#include <charconv>

#include "files/errors.h"

int ParseInt(const std::string& option, const std::string& text, int lo, int hi)
{
    int value = 0;
    // from_chars ignores the locale and takes neither leading blanks nor a plus sign, so " 5" and
    // "+5" fail while "-5" parses. The end pointer catches "12x", and 99999999999 sets ec because
    // it overflows int, so it is also told as not a whole number.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        Fail(ExitCode::Usage, option + ": '" + text + "' is not a whole number");
    if (value < lo || value > hi)
        Fail(ExitCode::Usage, option + ": " + text + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return value;
}

CLI::App* AddCommand(CLI::App& tool, const std::string& name, const std::string& description)
{
    CLI::App* command = tool.add_subcommand(name, description);
    // Without this CLI11 would throw its own error for unknown arguments; now they wait in
    // remaining(), and a command that does not call RefuseExtras ignores them silently.
    command->allow_extras();
    return command;
}

CLI::Option* AddValue(CLI::App& command, const std::string& names, std::string& value)
{
    // CLI11's default policy refuses a single-value option given twice.
    return command.add_option(names, value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// The callbacks keep references, so both flags must live until parsing is over. Without
// trigger_on_parse they would run after parsing in the order they were added, and -v would win
// even in "-v -q".
void AddVerbosity(CLI::App& command, bool& quiet, bool& verbose)
{
    // Taken as each is parsed, in the order given, so that the last one counts.
    command
        .add_flag_callback("-q,--quiet",
                           [&quiet, &verbose] {
                               quiet = true;
                               verbose = false;
                           })
        ->trigger_on_parse();
    command
        .add_flag_callback("-v,--verbose",
                           [&quiet, &verbose] {
                               verbose = true;
                               quiet = false;
                           })
        ->trigger_on_parse();
}

namespace {

// Counts the insertions, deletions and substitutions that turn a into b, keeping one row of the
// table. Swapped letters cost two: "fra" to "far" is 2.
size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // Here row[j] still belongs to the previous row and row[j - 1] already to this one,
            // while diagonal holds the previous row's j - 1 entry, which has been overwritten.
            // Hence the copy in above.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// CLI11 stores names without dashes; they are put back so that they compare with what was typed.
std::vector<std::string> OptionNames(const CLI::App& command)
{
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames())
            names.push_back("--" + name);
        for (const std::string& name : option->get_snames())
            names.push_back("-" + name);
    }
    return names;
}

std::string SeeHelp(const CLI::App& command)
{
    const CLI::App* parent = command.get_parent();
    return parent == nullptr ? "echocancel --help" : "echocancel " + command.get_name() + " --help";
}

}  // namespace

std::string Suggest(const std::string& typed, const std::vector<std::string>& names)
{
    std::string best;
    size_t bestDistance = 0;
    if (typed.size() <= 2)
        return best;
    for (const std::string& name : names) {
        // A prefix of a longer name is what a hurried hand types.
        const size_t distance = name.rfind(typed, 0) == 0 && typed.size() >= 3 ? 1 : EditDistance(typed, name);
        // A strict comparison, so of equally near names the first in the list stays.
        if (best.empty() || distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    // The allowed distance is a third of the typed length, at least 1 and at most 3: "--nera" has
    // 6 characters, allows 2 and finds "--near".
    return !best.empty() && bestDistance <= std::max<size_t>(1, std::min<size_t>(3, typed.size() / 3)) ? best : "";
}

void RefuseExtras(const CLI::App& command, const std::function<std::string(const std::string&)>& extraMessage)
{
    for (const std::string& extra : command.remaining()) {
        // A lone "-" is too short to count as an option and goes to extraMessage.
        if (extra.size() > 1 && extra[0] == '-') {
            // The value is cut off before comparing, or "--naer=mic.wav" would be far from any
            // name.
            const std::string name = extra.substr(0, extra.find('='));
            const std::string nearest = Suggest(name, OptionNames(command));
            Fail(ExitCode::Usage, "unknown option '" + extra + "'" +
                                      (nearest.empty() ? std::string() : "; did you mean " + nearest + "?") + " (see " +
                                      SeeHelp(command) + ")");
        }
        Fail(ExitCode::Usage, extraMessage(extra));
    }
}

std::vector<std::string> SplitShortOptionValues(int argc, char** argv, std::string_view valueLetters)
{
    std::vector<std::string> args;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        optionsEnded = optionsEnded || arg == "--";
        // "-o=x" becomes "-o" and "x". "-o=" has three characters and stays whole, as does
        // anything after "--".
        if (!optionsEnded && arg.size() > 3 && arg[0] == '-' && arg[2] == '=' &&
            valueLetters.find(arg[1]) != std::string_view::npos) {
            args.push_back(arg.substr(0, 2));
            args.push_back(arg.substr(3));
        } else {
            args.push_back(arg);
        }
    }
    return args;
}

std::string DescribeParseError(const CLI::ParseError& error)
{
    // If the message has no colon, find returns npos and substr keeps the whole text.
    std::string text = error.what();
    // "--far: 1 required TEXT missing": the option was given without its value.
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && text.find("missing") != std::string::npos)
        return text.substr(0, text.find(':')) + " needs a value";
    return text;
}
