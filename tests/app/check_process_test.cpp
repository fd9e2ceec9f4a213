// pttclient --check as a process: fixture files in a temporary directory,
// the virtual sound card for the devices; the lines it prints for each field
// and its exit status. Then the check beside a real start on the same files:
// both must understand every value alike.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"
#include "udp.h"
#include "vsound_config.h"

namespace {

// Runs the built client as a child process with --check on files written to a temporary directory,
// and reads back what it prints. RunCheck returns the exit status and the lines; small helpers
// pick rows, warnings and entry lines out of them by prefix, and a fixture table states what each
// set of files must give. The last test also starts the client normally on the same directory and
// compares the values it recognises in the start lines with the check's report. There the check
// has to end before the start, as both use the same receive port.
constexpr int kWaitMs = 10000;

// A file that cannot be opened gives empty text instead of a failure here; the error then shows up
// in the test that uses the text.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(PTT_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line feed at the end adds no empty last line, and empty text gives no lines at all, so the
// result can be used to count lines. Blank lines in between are kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An empty string becomes a blank line, so the lines after it keep their numbers in init.ini.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The shipped example init.ini, line by line, its remarks included.
std::vector<std::string> ExampleInit() {
  return SplitLines(ReadSource("packaging/examples/init.ini"));
}

// The virtual devices: hw:1,0 takes what the client can use; hw:2,0 is a
// capture device that takes only 48000 Hz on one channel.
std::vector<VsoundDevice> Devices() {
  VsoundDevice usual;
  usual.name = "hw:1,0";
  usual.rates = {16000, 44100, 48000};
  VsoundDevice narrow;
  narrow.name = "hw:2,0";
  narrow.direction = VsoundDirection::Capture;
  narrow.rates = {48000};
  narrow.channels = {1};
  return {usual, narrow};
}

bool NetworkNamespaceWorks() {
  // The static keeps the answer, so the trial command runs once per test process. Any nonzero
  // status counts as no, also when unshare is not installed.
  static const bool works = system("/usr/bin/unshare -rn true >/dev/null 2>&1") == 0;
  return works;
}

// The code stays -1 until a run fills it in, which no fixture expects as an exit status.
struct CheckRun {
  int code = -1;
  std::vector<std::string> lines;
};

// Runs `pttclient --check` in `dir`. Isolated: in a network namespace of its
// own, so the example's fixed port 6927 is free whatever else runs here.
// Without namespaces (a container that forbids them) it runs here, where the
// port is free unless another program holds it.
CheckRun RunCheck(const TempDir& dir, bool isolated = false) {
  ProcessOptions options;
  options.program = PTT_CLIENT_BIN;
  options.args = {"--check"};
  if (isolated && NetworkNamespaceWorks()) {
    // unshare replaces itself with the client, so the status and output collected below are the
    // client's own. -r maps the user to root in a new user namespace, which lets an ordinary user
    // create the network namespace of -n.
    options.program = "/usr/bin/unshare";
    options.args = {"-rn", PTT_CLIENT_BIN, "--check"};
  }
  options.workdir = dir.path();
  options.stdinFromDevNull = true;
  // The sound configuration is written beside the fixture files and reaches the child through its
  // environment, so the result depends on the devices above and not on the host's sound cards.
  options.env = {VsoundEnvironment(WriteVsoundConfig(dir.path(), Devices()))};
  ChildProcess check(options);
  int status = 0;
  // EXPECT and not ASSERT: a fatal gtest assertion can only stand in a function that returns void.
  EXPECT_TRUE(check.WaitExit(kWaitMs, &status)) << check.Output();
  return {ExitCode(status), check.Lines()};
}

// The row of init.ini line `line`, field `field`; empty when there is none.
std::string Row(const std::vector<std::string>& lines, int line, int field) {
  char prefix[32];
  snprintf(prefix, sizeof prefix, "line %-2d field %d ", line, field);
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return l;
  return "";
}

// The first line starting with `prefix`; empty when there is none.
std::string Starting(const std::vector<std::string>& lines, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start of the line, so a prefix that
  // turns up later in a line does not count.
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return l;
  return "";
}

// The line and field are 1-based, as the check prints them. The value is compared without its
// column padding, but with its unit and quotes.
struct RowWanted {
  int line;
  int field;
  std::string value;  // as printed, e.g. "16000 Hz", "\"hw:1,0\""
  std::string from;   // "file" or "default"
};

// The value column of a row, and where it came from.
void ExpectRow(const std::vector<std::string>& lines, const RowWanted& want) {
  const std::string row = Row(lines, want.line, want.field);
  // The assertion leaves only this helper; the caller goes on with the next wanted row.
  ASSERT_FALSE(row.empty()) << "no row for line " << want.line << " field " << want.field;
  // The two spaces before the value and the one after it mark the edges of the column: a wanted "0
  // ms" is not found inside "300 ms".
  EXPECT_NE(row.find("  " + want.value + " "), std::string::npos) << row;
  const std::string ending = " " + want.from;
  // The subtraction cannot wrap: a row that was found holds at least its 16-character prefix, and
  // the longer ending, " default", has 8 characters.
  EXPECT_EQ(row.substr(row.size() - ending.size()), ending) << row;
}

// Each warning keeps its own line, so that the caller can count them again with SplitLines. The
// closing summary, such as "2 warnings", does not start with the prefix and stays out.
std::string Warnings(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines)
    if (l.rfind("warning: ", 0) == 0) text += l + "\n";
  return text;
}

// One set of files and what the check must say about it. @DIR@ stands for the temporary directory
// and is filled in for init, warnings and says, but not for rows. The lists name what has to
// appear; further output does not fail a fixture, except through the exit status or a wanted "no
// warnings".
struct Fixture {
  const char* what;
  std::vector<std::string> init;  // empty: no init.ini
  std::string phonebook;          // empty: no phonebook.txt
  bool isolated;                  // keeps the fixed port of the files
  int code;
  std::vector<RowWanted> rows;
  std::vector<std::string> warnings;  // each the text of one warning line, in part
  std::vector<std::string> says;      // other lines, in part
};

// The example files with line `line` (1-based) replaced, or dropped when `text` is null.
std::vector<std::string> ExampleWith(int line, const char* text) {
  std::vector<std::string> init = ExampleInit();
  if (text == nullptr) {
    init.erase(init.begin() + line - 1);
  } else {
    init[line - 1] = text;
  }
  return init;
}

std::string Placeholder(std::string text, const std::string& key, const std::string& value) {
  // Each search begins again at the start of the text, so the value must not contain the key, or
  // the loop would not end.
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

}  // namespace

TEST(CheckProcess, FixturesNameLineFieldValueAndExitStatus) {
  const std::string examplePhonebook = ReadSource("packaging/examples/phonebook.txt");
  const std::string longLine = std::string(200, 'x') + ";";
  // Expected numbers follow from the files: port 70000 keeps its low 16 bits, 70000 - 65536 =
  // 4464, and entry 0 sends to base port 16000 plus kanal_PRD 9, port 16009. Adding a warning to a
  // fixture means code 1; the two without warnings expect 0.
  const Fixture fixtures[] = {
      {"the example files",
       ExampleInit(),
       examplePhonebook,
       true,
       0,
       {{1, 1, "\"hw:1,0\"", "file"},
        {1, 2, "16000 Hz", "file"},
        {3, 1, "6927", "file"},
        {4, 1, "26 WAV_8000_G711", "file"},
        {6, 3, "0 ms", "file"},
        {7, 1, "f40", "file"},
        {8, 3, "3 s", "default"},
        {9, 4, "(none)", "default"}},
       {},
       {"entry 0 line 9: 1000001 \"This station\" server 127.0.0.1 base port 16000 kanal_PRD 9 "
        "kanal_Secret 0 sends to port 16009",
        "entry 1 line 10: 2000016 \"Group two\" server 127.0.0.1 base port 16000 (entry 0's) "
        "kanal_PRD 2 kanal_Secret 1 sends to port 16002",
        "transmit format 26 WAV_8000_G711", "band filter FILTER 0 - 4000", "radio none",
        "no warnings"}},
      {"no files",
       {},
       "",
       true,
       0,
       {{1, 1, "\"hw:1,0\"", "default"},
        {3, 1, "6927", "default"},
        {4, 1, "26 WAV_8000_G711", "default"}},
       {},
       {"init.ini: not found", "phonebook.txt: not found", "no warnings"}},
      {"line 3 missing: every later line moves up",
       ExampleWith(3, nullptr),
       "",
       false,
       1,
       {{3, 1, "26", "file"},
        {4, 1, "22 WAV_16000_G711", "file"},
        {8, 1, "0 ms", "file"},
        {8, 2, "7 s", "file"}},
       {"init.ini line 4 field 1 (code RooT): 0 is no transmit format: 22 (WAV_16000_G711) is used",
        "init.ini line 7 field 1 (fNN Filter8000): \"0\" does not start with f",
        "init.ini line 8 field 3 (reset TransmitTimeoutReset): 0 refused"},
       {}},
      {"line 1 shifted by one field",
       ExampleWith(1, "16000;1;"),
       "",
       false,
       1,
       {{1, 1, "\"16000\"", "file"}, {1, 2, "1 Hz", "file"}, {1, 3, "1", "default"}},
       {"init.ini line 1 field 2 (rate IN_RATE): 1 Hz is not 16000, 44100 or 48000",
        "init.ini line 1 field 1 (device deviceIn): \"16000\" cannot be opened"},
       {}},
      {"text in numeric fields",
       ExampleWith(6, "on;loud;"),
       "",
       false,
       1,
       {{6, 1, "0", "file"}, {6, 2, "0", "file"}, {6, 3, "0 ms", "default"}},
       {"init.ini line 6 field 1 (vox VOX): \"on\" is not a number",
        "init.ini line 6 field 2 (threshold IN_POROG): \"loud\" is not a number"},
       {}},
      {"a receive port out of range",
       ExampleWith(3, "70000;"),
       "",
       false,
       1,
       {{3, 1, "4464", "file"}},
       {"init.ini line 3 field 1 (port PORT_prm): 70000 is outside 1 to 65535: the low 16 bits "
        "give 4464"},
       {}},
      {"rates and channels",
       ExampleWith(1, "hw:2,0;16000;2;"),
       "",
       false,
       1,
       {{1, 1, "\"hw:2,0\"", "file"}, {1, 2, "16000 Hz", "file"}, {1, 3, "2", "file"}},
       {"init.ini line 1 field 2 (rate IN_RATE): \"hw:2,0\" refuses 16000 Hz",
        "init.ini line 1 field 3 (channels IN_CHANNELS): \"hw:2,0\" refuses 2 channels"},
       {}},
      {"a rate the client cannot use",
       ExampleWith(2, "hw:1,0;22050;1;"),
       "",
       false,
       1,
       {{2, 2, "22050 Hz", "file"}},
       {"init.ini line 2 field 2 (rate OUT_RATE): 22050 Hz is not 16000, 44100 or 48000"},
       {}},
      {"hang and time-out out of range",
       ExampleWith(8, "0;4000;0;"),
       "",
       false,
       1,
       {{8, 2, "0 s", "default"}, {8, 3, "3 s", "default"}},
       {"init.ini line 8 field 2 (timeout TransmitTimeout): 4000 refused",
        "init.ini line 8 field 3 (reset TransmitTimeoutReset): 0 refused"},
       {}},
      {"a hang out of range",
       ExampleWith(6, "1;500;20000;"),
       "",
       false,
       1,
       {{6, 1, "1", "file"}, {6, 3, "0 ms", "default"}},
       {"init.ini line 6 field 3 (hang VoxHang): 20000 refused"},
       {}},
      {"a line longer than the characters read",
       ExampleWith(1, longLine.c_str()),
       "",
       false,
       1,
       {{1, 1, "\"hw:1,0\"", "default"}, {2, 1, "\"" + std::string(74, 'x') + "\"", "file"}},
       {"init.ini line 1 is longer than the 126 characters read: the rest of the file's line 1 is read as line 2"},
       {}},
      {"a typo in the server address and in a number",
       ExampleInit(),
       "192.168.1.300:16000:1000123=Base\n2000016=Two\n123456=Short\n",
       false,
       1,
       {},
       {"phonebook.txt line 1 field 1 (address): \"192.168.1.300\" is not an IPv4 address",
        "phonebook.txt line 3: \"123456=Short\" is no entry"},
       {"entry 0 line 1: 1000123 \"Base\" server 127.0.0.1 base port 16000 (built-in) kanal_PRD "
        "89"}},
      {"monitored channels, one beyond the phonebook",
       [] {
         std::vector<std::string> init = ExampleWith(11, "");
         init[11] = "1:2;5:3;c:4;7;";
         return init;
       }(),
       examplePhonebook,
       false,
       1,
       {},
       {"init.ini line 12: no phonebook entry 5: not monitored"},
       {"monitored channels: hold 7 s, the current entry at priority 4",
        "monitor entry 1 priority 2 kanal_PRD 2"}},
      {"a server port out of range",
       ExampleInit(),
       "127.0.0.1:70000:1000123=Base\n",
       false,
       1,
       {},
       {"phonebook.txt line 1 field 2 (port): 70000 is outside 1 to 65535: the low 16 bits give "
        "4464"},
       {"entry 0 line 1: 1000123 \"Base\" server 127.0.0.1 base port 4464 kanal_PRD 89"}},
      {"radio devices missing or no device",
       ExampleWith(9, "0;2;0;/dev/hidraw97;"),
       "",
       false,
       1,
       {{9, 4, "\"/dev/hidraw97\"", "file"}},
       {"init.ini line 9 field 4 (device devicePRD): \"/dev/hidraw97\" cannot be used: No such "
        "file "
        "or directory"},
       {"radio PRD \"/dev/hidraw97\" CM108 pin 0 button 2 active high"}},
      {"a radio device that is a regular file, a pin a CM108 lacks",
       ExampleWith(10, "12;0;1;@DIR@/hid;"),
       "",
       false,
       1,
       {{10, 1, "12", "file"}},
       {"init.ini line 10 field 4 (device devicePRM): \"@DIR@/hid\" is not a character device",
        "init.ini line 10 field 1 (pin pinPRM): 12 is not a CM108 GPIO (1 to 8)"},
       {"radio PRM \"@DIR@/hid\" CM108 pin 12 button 0 active low"}},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.what);
    // A new directory for each fixture, so no file of an earlier one is found where a fixture
    // wants none.
    TempDir dir;
    std::vector<std::string> init = f.init;
    // Fixtures that keep the example's port 6927 get a free one unless isolated.
    if (!f.isolated && init.size() >= 3 && init[2].rfind("6927;", 0) == 0)
      init[2] = std::to_string(FreeUdpPort()) + ";";
    // The path of the directory is known only now, which is why the table carries a placeholder.
    for (std::string& line : init) line = Placeholder(line, "@DIR@", dir.path());
    // An empty list leaves the file out altogether; writing an empty file would test something
    // else than "not found".
    if (!init.empty()) dir.Write("init.ini", JoinLines(init));
    if (!f.phonebook.empty()) dir.Write("phonebook.txt", f.phonebook);
    // The regular file that the last fixture names as its radio device. It is written for all of
    // them and does no harm where init.ini does not mention it.
    dir.Write("hid", "");
    const CheckRun run = RunCheck(dir, f.isolated);
    std::string output;
    for (const std::string& l : run.lines) output += l + "\n";
    // Joined into one string, the output serves as the trace of each failure below and as the text
    // in which the says parts are searched.
    SCOPED_TRACE(output);
    EXPECT_EQ(run.code, f.code);
    for (const RowWanted& want : f.rows) ExpectRow(run.lines, want);
    const std::string warnings = Warnings(run.lines);
    // The wanted text has to follow "warning: " directly, but may stop before the end of the line,
    // so a reason that depends on the system can be left out.
    for (const std::string& w : f.warnings)
      EXPECT_NE(warnings.find("warning: " + Placeholder(w, "@DIR@", dir.path())), std::string::npos)
          << w;
    for (const std::string& s : f.says)
      EXPECT_NE(output.find(Placeholder(s, "@DIR@", dir.path())), std::string::npos) << s;
    // Each warning is counted once in the last line.
    const size_t count = SplitLines(warnings).size();
    // Fatal, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(),
              count == 0 ? "no warnings"
                         : std::to_string(count) + (count == 1 ? " warning" : " warnings"));
  }
}

TEST(CheckProcess, APortHeldOnThisHostIsNamed) {
  uint16_t port = 0;
  // The socket stays open until the check has ended; the port number comes back through the
  // pointer.
  const int held = HoldUdpPort(&port);
  ASSERT_GE(held, 0);
  TempDir dir;
  dir.Write("init.ini", JoinLines(ExampleWith(3, (std::to_string(port) + ";").c_str())));
  // Not isolated on purpose: in a network namespace of its own the check would find the port free
  // and have nothing to report.
  const CheckRun run = RunCheck(dir);
  close(held);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(Warnings(run.lines).find(
                "warning: init.ini line 3 field 1 (port PORT_prm): " + std::to_string(port) +
                " cannot be bound on this host (Address already in use)"),
            std::string::npos)
      << Warnings(run.lines);
}

TEST(CheckProcess, UsageErrorsExitWithTwo) {
  TempDir dir;
  // An extra argument and a value given to the option. Status 2 keeps a wrong call apart from 1,
  // which a check with warnings returns, and 0 for one without.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check", "init.ini"}, std::vector<std::string>{"--check=1"}}) {
    ProcessOptions options;
    options.program = PTT_CLIENT_BIN;
    options.args = args;
    // No files and no virtual devices are set up, as the arguments alone must decide the outcome.
    options.workdir = dir.path();
    options.stdinFromDevNull = true;
    ChildProcess check(options);
    int status = 0;
    ASSERT_TRUE(check.WaitExit(kWaitMs, &status));
    EXPECT_EQ(ExitCode(status), 2);
    EXPECT_EQ(check.Output(), "");
  }
}

namespace {

// A real start on the files of `dir`, until both audio devices have started.
std::vector<std::string> StartLines(const TempDir& dir) {
  ProcessOptions options;
  options.program = PTT_CLIENT_BIN;
  options.workdir = dir.path();
  // The same virtual devices as in RunCheck; with others the two reports could differ for reasons
  // outside the files.
  options.env = {VsoundEnvironment(WriteVsoundConfig(dir.path(), Devices()))};
  ChildProcess client(options);
  // Both device lines are awaited before "exit" is sent, since a client stopped earlier might not
  // have printed them and they would then go uncompared.
  const int in = client.WaitForLine("START IN ", kWaitMs);
  const int out = client.WaitForLine("START OUT ", kWaitMs);
  EXPECT_TRUE(in >= 0 && out >= 0) << client.Output();
  // Standard input has to stay a pipe for this, so stdinFromDevNull is not set here as it is in
  // RunCheck.
  client.Write("exit\n");
  int status = 0;
  EXPECT_TRUE(client.WaitExit(kWaitMs, &status)) << client.Output();
  EXPECT_EQ(ExitCode(status), 0) << client.Output();
  return client.Lines();
}

// The start prints the name alone on its line, so the whole line must be equal. A format that is
// not in this list would be passed over by ExpectSameValues without a failure.
bool IsFormatName(const std::string& line) {
  for (const char* name :
       {"16000_8", "WAV_16000_16", "WAV_16000_G711", "WAV_8000_16", "WAV_8000_G711", "WAV_8000_8"})
    if (line == name) return true;
  return false;
}

// The destination as the start's last status line and the check's entry 0 tell it.
struct Destination {
  // -1 marks a number that was not found. The defaulted comparison covers all members, so one
  // differing number or address makes two destinations unequal.
  int mailIndex = -1, pchannel = -1, kanal = -1, secret = -1, port = -1;
  std::string ip;
  bool operator==(const Destination&) const = default;
};

Destination FromStatusLine(const std::string& line) {
  Destination d;
  char ip[32] = {};
  // All six values must be read. A space in the format matches any run of blanks, and %31s leaves
  // room for the closing null in the 32 bytes of ip.
  EXPECT_EQ(sscanf(line.c_str(),
                   "MailIndex = %d PChannel = %d   kanal_PRD = %d kanal_Secret = %d   port = %d   "
                   "IP = %31s",
                   &d.mailIndex, &d.pchannel, &d.kanal, &d.secret, &d.port, ip),
            6)
      << line;
  d.ip = ip;
  return d;
}

// The number after `key` in `line`, -1 without one.
int NumberAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  // atoi stops at the first character that is no digit, so "16000 (built-in)" gives 16000.
  return at == std::string::npos ? -1 : atoi(line.c_str() + at + key.size());
}

Destination FromEntryZero(const std::string& line) {
  Destination d;
  const size_t colon = line.find(": ");
  const int number = colon == std::string::npos ? -1 : atoi(line.c_str() + colon + 2);
  d.pchannel = number / 1000000;
  d.mailIndex = number % 1000000;
  d.kanal = NumberAfter(line, " kanal_PRD ");
  d.secret = NumberAfter(line, " kanal_Secret ");
  // The key includes "base", because an entry line can also name the port it sends to, while the
  // status line shows the base port. The keys are looked up in the whole line, station name
  // included, so fixture names must not contain them.
  d.port = NumberAfter(line, " base port ");
  const size_t server = line.find(" server ");
  if (server != std::string::npos)
    d.ip = line.substr(server + 8, line.find(' ', server + 8) - server - 8);
  return d;
}

// The check puts device names in quotes and the start does not, so the quotes go before the two
// are compared.
std::string Unquoted(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return text;
}

// Every value that the start prints, found again in the check's lines.
void ExpectSameValues(const std::vector<std::string>& start,
                      const std::vector<std::string>& check) {
  // Counts the status lines: the first shows the built-in destination, before the phonebook's
  // entry 0 is selected, and only the second can be compared with the check. Start lines that
  // match none of the patterns below are skipped.
  int statusLines = 0;
  for (const std::string& line : start) {
    SCOPED_TRACE(line);
    int value = 0, rate = 0, channels = 0;
    char device[128] = {};
    if (sscanf(line.c_str(), "Pause after transmission = %d ms", &value) == 1) {
      EXPECT_NE(Row(check, 8, 1).find("  " + std::to_string(value) + " ms "), std::string::npos);
    } else if (IsFormatName(line)) {
      // 19 is 16 characters of "transmit format ", a two-digit code and a space.
      EXPECT_EQ(Starting(check, "transmit format ").substr(19),
                line);  // after "transmit format NN "
    } else if (line.rfind("FILTER ", 0) == 0) {
      EXPECT_EQ(Starting(check, "band filter "), "band filter " + line);
    } else if (line.rfind("MailIndex = ", 0) == 0) {
      if (++statusLines == 2) {  // the second one is entry 0's
        EXPECT_EQ(FromStatusLine(line), FromEntryZero(Starting(check, "entry 0 ")));
      }
    } else if (sscanf(line.c_str(), "START IN %127s %d %d", device, &rate, &channels) == 3 ||
               sscanf(line.c_str(), "START OUT %127s %d %d", device, &rate, &channels) == 3) {
      const int position = line.rfind("START IN", 0) == 0 ? 1 : 2;
      EXPECT_NE(Row(check, position, 1).find("  \"" + std::string(device) + "\" "),
                std::string::npos);
      EXPECT_NE(Row(check, position, 2).find("  " + std::to_string(rate) + " Hz "),
                std::string::npos);
      EXPECT_NE(Row(check, position, 3).find("  " + std::to_string(channels) + " "),
                std::string::npos);
    } else if (line.rfind("RADIO PRD ", 0) == 0 || line.rfind("RADIO PRM ", 0) == 0) {
      if (line.find(" active ") == std::string::npos) continue;  // a failure line, not the device's
      bool found = false;
      // substr(6) cuts off "RADIO ", so the rest, from PRD or PRM on, must equal a whole line of
      // the check apart from its quotes.
      for (const std::string& c : check) found = found || Unquoted(c) == "radio " + line.substr(6);
      EXPECT_TRUE(found);
    }
  }
  // Guards the comparison itself: with fewer status lines, entry 0 would never have been compared.
  EXPECT_EQ(statusLines, 2);
}

}  // namespace

// No expected values are written down here; the start is the measure for the check. The fixtures
// cover plain, changed and refused settings, and each phonebook needs a usable entry, or the
// second status line would not come.
TEST(CheckProcess, CheckAndStartUnderstandTheSameValues) {
  const struct {
    const char* what;
    std::vector<std::string> init;
    std::string phonebook;
  } fixtures[] = {
      {"the example files", ExampleInit(), ReadSource("packaging/examples/phonebook.txt")},
      {"every setting away from its default",
       {"hw:1,0;48000;2;", "hw:1,0;44100;1;", "6927;", "27;", "2.5;", "1;800;300;", "f34;",
        "300;120;5;", "0;2;0;/dev/null;", "3;0;0;/dev/null;"},
       "127.0.0.2:16100:1000123=Base\n2000016=Two\n"},
      {"values the reader replaces or refuses",
       {"hw:1,0;44100;1;", "hw:1,0;16000;2;", "6927;", "24;", "x;", "1;500;20000;", "f35;",
        "abc;120;"},
       "2000016=Group\n"},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.what);
    TempDir dir;
    std::vector<std::string> init = f.init;
    init[2] = std::to_string(FreeUdpPort()) + ";";
    dir.Write("init.ini", JoinLines(init));
    dir.Write("phonebook.txt", f.phonebook);
    // RunCheck returns after the check has exited, so the port it tried to bind is free again for
    // the start.
    const CheckRun check = RunCheck(dir);
    const std::vector<std::string> start = StartLines(dir);
    SCOPED_TRACE(JoinLines(check.lines) + "--- start:\n" + JoinLines(start));
    ExpectSameValues(start, check.lines);
  }
}
