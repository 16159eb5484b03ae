// The arbitrix_bot program as the black-box tests run it: its arguments, its exit status and its log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "raw_server.h"

// Runs the built arbitrix_bot program as a child process and checks it only from outside: bad
// arguments and help by exit status and printed text, a refused connection by the exact line on
// standard error, and a full join against a RawServer by the program's log file. run_program
// spawns the program with this process's environment (hence environ), sends its standard output
// and error to files and waits for it; read_file then reads those files back. Tests that read
// output each use their own file under the test temp directory.
extern char** environ;

namespace arbitrix::bot::test {
namespace {

// Runs the program with the arguments and gives its exit status (-1 when it did not exit normally);
// its standard output and error go to the files named (/dev/null by default).
int run_program(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                const std::string& err = "/dev/null") {
    // The path is argv[0] and also the file posix_spawn runs, with no PATH search.
    std::vector<std::string> all = {ARBITRIX_BOT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must outlive the spawn; data() gives the
    // non-const char* posix_spawn takes.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file at each run, so read_file sees only this run's output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn that fails gives -1, which no test expects, so the test fails rather than hangs.
    if (r != 0) return -1;
    int status = 0;
    // A program killed by a signal, or a failed wait, gives -1, apart from every real exit status
    // 0 to 255.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BotProgram, WrongArgumentsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--host", "127.0.0.1", "--name", "x"},                       // no port
        {"--host", "127.0.0.1", "--port", "seventy", "--name", "x"},  // not a number
        {"--host", "127.0.0.1", "--port", "70000", "--name", "x"},    // out of range
        {"--host", "127.0.0.1", "--port", "1", "--name", "x", "--colour", "red"},
        {"--host", "127.0.0.1", "--port", "1", "--reconnect-with-passcode", "XYZ", "5"},
        {"--host", "127.0.0.1", "--port", "1", "--reconnect-with-passcode", "FRA", "9000"},
        {"--host", "127.0.0.1", "--port", "1", "--observer", "--reconnect-with-passcode", "FRA", "5"},
        {"--host", "127.0.0.1", "--port", "1", "--name", "x", "--hold-at", "FRA", "1901"},  // no season
        {"--host", "127.0.0.1", "--port", "1", "--name", "x", "--hold-at", "SPR", "0"},
        {"--host", "127.0.0.1", "--port", "1", "--name", "x", "--hold-at", "SPR"},
    };
    for (const auto& args : cases) {
        std::string line;
        // The arguments joined by spaces name the failing case in the message.
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(run_program(args), 2) << line;
    }
}

TEST(BotProgram, HelpPrintsTheUsageAndExitsWithZero) {
    const std::string out = ::testing::TempDir() + "testclient_program_help.txt";
    for (const char* arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(run_program({arg}, out), 0);
        const std::string text = read_file(out);
        // rfind at position 0 returning 0 means the text begins with the usage line.
        EXPECT_EQ(text.rfind("usage: arbitrix_bot --host HOST --port N --name NAME", 0), 0u) << text;
        for (const char* option : {"--observer", "--draw-after-year Y", "--seed S", "--log FILE", "--help"}) {
            // Each option must appear indented by two spaces.
            EXPECT_NE(text.find("  " + std::string(option)), std::string::npos) << option;
        }
    }
    // The arguments are read in order: a wrong one before --help is told as such.
    EXPECT_EQ(run_program({"--host", "127.0.0.1", "--colour", "red", "--help"}, out), 2);
    // Once --help is read the program stops, so the bad argument after it is never looked at.
    EXPECT_EQ(run_program({"--host", "127.0.0.1", "--help", "--colour", "red"}, out), 0);
}

TEST(BotProgram, NoServerExitsWithTwoAndSaysWhyInWords) {
    // A port nobody listens on, so the connection is refused; 0 means none was found.
    const std::uint16_t port = unused_port();
    ASSERT_NE(port, 0);
    const std::string err = ::testing::TempDir() + "testclient_program_refused.txt";
    const std::string where =
        "127.0.0.1 port " + std::to_string(port) + ": could not connect: the connection was refused (error 10061)\n";
    // A player's message bears its name; an observer's and a reclaimer's the program's name once.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--name", "x"}, "arbitrix_bot x: "},
        {{"--observer"}, "arbitrix_bot: "},
        {{"--reconnect-with-passcode", "FRA", "5"}, "arbitrix_bot: "},
    };
    for (const auto& [extra, prefix] : cases) {
        SCOPED_TRACE(extra[0]);
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_EQ(run_program(args, "/dev/null", err), 2);
        // The whole of standard error must be exactly this one line, prefix included.
        EXPECT_EQ(read_file(err), prefix + where);
    }
}

TEST(BotProgram, JoinsLogsAndExitsWithZeroOnOff) {
    RawServer server;
    ASSERT_NE(server.port(), 0);
    server.start();
    const std::string log = ::testing::TempDir() + "testclient_program_log.txt";
    EXPECT_EQ(run_program({"--host", "127.0.0.1", "--port", std::to_string(server.port()), "--name", "bot1", "--seed",
                           "5", "--log", log}),
              0);
    const std::string text = read_file(log);
    // "Z " is the end of the log line's timestamp, and the trailing space before the newline is
    // part of the message's text form.
    EXPECT_NE(text.find("Z << NME ( 'bot1' ) ( '1.0' ) \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Z >> YES ( NME ( 'bot1' ) ( '1.0' ) ) \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Z >> OFF \n"), std::string::npos) << text;
}

}  // namespace
}  // namespace arbitrix::bot::test
