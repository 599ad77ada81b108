// SPDX-License-Identifier: MIT
// The command lines of virazodi and virazodi-link: the parser called
// directly, then the programs as children against the emulator (help,
// version and bad arguments open nothing; -d chooses the bridge).
#include "support/console.h"
#include "support/proc.h"

#include "app/options.h"
#include "link/options.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vz_test::field;
using vz_test::lines_in_order;
using vz_test::lines_of;

// --- the parser ---------------------------------------------------------

// Which program's parser a case calls.
enum class tested { display, link };

// What the cases look at of either program's record.
struct options {
  // Null means that no serial was given. EXPECT_STREQ takes two nulls as equal but null and "" as
  // different, so a case that leaves its serial null also proves that the parser set none.
  const char *serial = nullptr;
  // Only the link branch of parse() fills these two. For the display they keep false, so a display
  // row must leave its own list and no_config at false.
  bool list = false, no_config = false;
  // 0 stands for no -t. It cannot be mistaken for a given time, because -t 0 is refused.
  double seconds = 0;
  const char *capture = nullptr;
  // copy_shared() overwrites both on each parse, so these initial values decide no case.
  // parse_case writes its expectations as the plain numbers 256 and 512 instead, which pins the
  // defaults of both programs: a change to them fails the rows that give no -p or -s.
  int transfers = pool_size, transfer_size = packet_size;
  // Flags that only the display branch of parse() copies; a link parse leaves them false.
  bool average = false, hold = false, marker = false, waterfall = false, relations = false;
  const char *calibration = nullptr;
  bool array = false;
  // A radius of 0 can mean "no array" because circle:0 is refused. An angle of 0 cannot, since
  // circle:3 without an angle also gives 0, so the array flag is what tells the two apart.
  double array_radius_m = 0, array_angle_deg = 0;
  const char *calibrate = nullptr;
  bool bearings = false;
};

// Both programs' texts are built into this one test, each from its own function, and this picks
// one. The text must end in a zero byte, as the callers go on to use strstr or copy it into a
// std::string.
void usage_text(tested program, char *text, size_t size) {
  if (program == tested::display)
    display_usage_text(text, size);
  else
    link_usage_text(text, size);
}

const char *program_name(tested program) {
  return program == tested::display ? display_program : link_program;
}

// An aggregate filled by position, so the order of the members is part of the tables below: a new
// member belongs at the end, or the values of existing rows shift. In the row "link all" the
// values after the message read serial RX000001, list false, no_config true, seconds 2.5, capture
// "-"; what a row leaves out takes the default given here.
struct parse_case {
  const char *name;
  tested program;
  std::vector<std::string> args;
  parse_verdict verdict;
  // Compared for each verdict, not just for bad: a run, a help or a version result must leave the
  // message empty.
  const char *message = "";  // for bad: the whole line
  const char *serial = nullptr;
  bool list = false, no_config = false;
  double seconds = 0;
  const char *capture = nullptr;
  int transfers = 256, transfer_size = 512;
};

// A run with a pool of this shape and nothing else given.
parse_case pool_case(const char *name, tested program, std::vector<std::string> args, int transfers,
                     int size) {
  // The first four members are given by position and the rest keep their defaults. Setting the
  // pool by name below saves a row from spelling out the six members that lie between the verdict
  // and the transfers.
  parse_case c{name, program, std::move(args), parse_verdict::run};
  c.transfers = transfers;
  c.transfer_size = size;
  return c;
}

// The fields of the shared rows, which both programs' records have.
template <class Record>
void copy_shared(const Record &from, options &out) {
  // The two records are separate types that share member names, hence the template: a shared
  // option missing from either one stops the build. Strings are copied as pointers, so they go on
  // pointing into the storage that parse() keeps.
  out.serial = from.serial;
  out.transfers = from.transfers;
  out.transfer_size = from.transfer_size;
  out.calibration = from.calibration;
  out.array = from.array;
  out.array_radius_m = from.array_radius_m;
  out.array_angle_deg = from.array_angle_deg;
}

// The options point into argv, as they do into main's: it outlives them here.
// Each program parses into its own record; the cases read both through one.
parse_result parse(tested program, const std::vector<std::string> &args, options &out) {
  // Static, so that serial, capture and the other pointers in `out` stay good after the return.
  // The next call overwrites it: read the strings of one result before parsing again.
  static std::vector<std::string> storage;
  // Takes the place of argv[0], which the parser does not read as an argument. The messages
  // expected below still begin with virazodi or virazodi-link, so that name does not come from
  // here.
  storage = {"prog"};
  storage.insert(storage.end(), args.begin(), args.end());
  // The pointers are taken only once storage is complete. Growing the vector can move its strings,
  // and the characters of a short string move with it, which would leave earlier pointers
  // dangling.
  std::vector<char *> argv;
  for (std::string &a : storage) argv.push_back(a.data());
  // The null that ends main's argv. It is not counted: argc is the size of storage, so {"-d", "A"}
  // gives argc 3 and a null at argv[3].
  argv.push_back(nullptr);
  parse_result r;
  if (program == tested::display) {
    // A new record for each parse, so nothing carries over from the case before. It ends with this
    // branch, but the pointers copied out of it lead to storage and not into the record.
    display_options d;
    r = parse_options(int(storage.size()), argv.data(), d);
    copy_shared(d, out);
    out.average = d.average;
    out.hold = d.hold;
    out.marker = d.marker;
    out.waterfall = d.waterfall;
    out.relations = d.relations;
  } else {
    link_options l;
    r = parse_options(int(storage.size()), argv.data(), l);
    // Copied whatever the verdict. After a bad line the fields hold what the parser had set by
    // then, which is why the tests stop comparing them once a message is expected.
    copy_shared(l, out);
    out.list = l.list;
    out.no_config = l.no_config;
    out.seconds = l.seconds;
    out.capture = l.capture;
    out.calibrate = l.calibrate;
    out.bearings = l.bearings;
  }
  // The parser must never reorder argv.
  for (size_t i = 0; i < args.size(); i++) EXPECT_EQ(argv[i + 1], storage[i + 1]);
  return r;
}

// Runs one table through both parsers and compares the verdict and the whole message for each row,
// then the fields for the rows that run. The same letter can be good for one program and unknown
// to the other: -l lists for the link and is refused by the display.
TEST(CommandLine, ParsesEachProgramsOptions) {
  constexpr tested vz = tested::display, ln = tested::link;
  // Some rows pin less obvious rules. -h ends the parse before --bogus is looked at; --dev is
  // taken as a prefix of --device; -nt3 is -n followed by -t with the value 3; of -p 8 -p 16 the
  // last one counts. Size 1000 fails as no multiple of 512, while 131072 is one (256 times 512)
  // but lies above 65536. The transfer count of twenty nines does not fit in 64 bits and must
  // still be refused, not wrapped into the range.
  const parse_case cases[] = {
      {"nothing", vz, {}, parse_verdict::run},
      {"help", vz, {"-h"}, parse_verdict::help},
      {"help long", vz, {"--help"}, parse_verdict::help},
      {"version", vz, {"-V"}, parse_verdict::version},
      {"version long", vz, {"--version"}, parse_verdict::version},
      {"help first wins", vz, {"-h", "--bogus"}, parse_verdict::help},
      {"device", vz, {"-d", "RX000001"}, parse_verdict::run, "", "RX000001"},
      {"device joined", vz, {"-dRX000001"}, parse_verdict::run, "", "RX000001"},
      {"device long", vz, {"--device", "FT000002"}, parse_verdict::run, "", "FT000002"},
      {"device long =", vz, {"--device=FT000002"}, parse_verdict::run, "", "FT000002"},
      {"device prefix", vz, {"--dev", "X1"}, parse_verdict::run, "", "X1"},
      {"unknown long",
       vz,
       {"--bogus"},
       parse_verdict::bad,
       "virazodi: unknown option '--bogus'; see 'virazodi --help'"},
      {"unknown short",
       vz,
       {"-x"},
       parse_verdict::bad,
       "virazodi: unknown option '-x'; see 'virazodi --help'"},
      {"a link option",
       vz,
       {"-l"},
       parse_verdict::bad,
       "virazodi: unknown option '-l'; see 'virazodi --help'"},
      {"a link long option",
       vz,
       {"--time", "3"},
       parse_verdict::bad,
       "virazodi: unknown option '--time'; see 'virazodi --help'"},
      {"missing serial",
       vz,
       {"-d"},
       parse_verdict::bad,
       "virazodi: missing argument for '-d'; see 'virazodi --help'"},
      {"missing serial long",
       vz,
       {"--device"},
       parse_verdict::bad,
       "virazodi: missing argument for '--device'; see 'virazodi --help'"},
      {"empty serial",
       vz,
       {"-d", ""},
       parse_verdict::bad,
       "virazodi: -d needs a serial number, not ''; see 'virazodi --help'"},
      {"operand",
       vz,
       {"foo"},
       parse_verdict::bad,
       "virazodi: unexpected argument 'foo'; see 'virazodi --help'"},
      {"operand after",
       vz,
       {"-d", "A", "extra"},
       parse_verdict::bad,
       "virazodi: unexpected argument 'extra'; see 'virazodi --help'"},
      {"lone dash",
       vz,
       {"-"},
       parse_verdict::bad,
       "virazodi: unexpected argument '-'; see 'virazodi --help'"},

      {"link nothing", ln, {}, parse_verdict::run},
      {"link list", ln, {"-l"}, parse_verdict::run, "", nullptr, true},
      {"link all",
       ln,
       {"-d", "RX000001", "-n", "-t", "2.5", "-w", "-"},
       parse_verdict::run,
       "",
       "RX000001",
       false,
       true,
       2.5,
       "-"},
      {"link grouped",
       ln,
       {"-nt3", "--write=cap.vzc"},
       parse_verdict::run,
       "",
       nullptr,
       false,
       true,
       3,
       "cap.vzc"},
      {"link version", ln, {"-V"}, parse_verdict::version},
      {"link bad time",
       ln,
       {"-t", "abc"},
       parse_verdict::bad,
       "virazodi-link: -t needs a number of seconds above 0, not 'abc'; see 'virazodi-link --help'"},
      {"link zero time",
       ln,
       {"-t", "0"},
       parse_verdict::bad,
       "virazodi-link: -t needs a number of seconds above 0, not '0'; see 'virazodi-link --help'"},
      {"link negative time",
       ln,
       {"-t", "-1"},
       parse_verdict::bad,
       "virazodi-link: -t needs a number of seconds above 0, not '-1'; see 'virazodi-link --help'"},
      {"link endless time",
       ln,
       {"-t", "inf"},
       parse_verdict::bad,
       "virazodi-link: -t needs a number of seconds above 0, not 'inf'; see 'virazodi-link --help'"},
      {"link time with unit",
       ln,
       {"-t", "3s"},
       parse_verdict::bad,
       "virazodi-link: -t needs a number of seconds above 0, not '3s'; see 'virazodi-link --help'"},
      {"link unknown in group",
       ln,
       {"-nx"},
       parse_verdict::bad,
       "virazodi-link: unknown option '-x'; see 'virazodi-link --help'"},
      {"link missing file",
       ln,
       {"-w"},
       parse_verdict::bad,
       "virazodi-link: missing argument for '-w'; see 'virazodi-link --help'"},
      {"link empty file",
       ln,
       {"-w", ""},
       parse_verdict::bad,
       "virazodi-link: -w needs a file name or -, not ''; see 'virazodi-link --help'"},

      // The pool: -p transfers in flight, -s bytes per transfer.
      pool_case("pool", vz, {"-p", "64", "-s", "16384"}, 64, 16384),
      pool_case("pool long", vz, {"--transfers=1024", "--size", "65536"}, 1024, 65536),
      pool_case("pool joined, least", vz, {"-p1", "-s512"}, 1, 512),
      pool_case("pool, the last one given", vz, {"-p", "8", "-p", "16"}, 16, 512),
      {"link pool",
       ln,
       {"-n", "-p", "32", "-s", "1536"},
       parse_verdict::run,
       "",
       nullptr,
       false,
       true,
       0,
       nullptr,
       32,
       1536},
      {"no transfers",
       vz,
       {"-p", "0"},
       parse_verdict::bad,
       "virazodi: -p needs a number of transfers from 1 to 1024, not '0'; see 'virazodi --help'"},
      {"too many transfers",
       vz,
       {"-p", "1025"},
       parse_verdict::bad,
       "virazodi: -p needs a number of transfers from 1 to 1024, not '1025'; see 'virazodi --help'"},
      {"transfers with a sign",
       vz,
       {"--transfers", "+64"},
       parse_verdict::bad,
       "virazodi: -p needs a number of transfers from 1 to 1024, not '+64'; see 'virazodi --help'"},
      {"missing transfers",
       vz,
       {"-p"},
       parse_verdict::bad,
       "virazodi: missing argument for '-p'; see 'virazodi --help'"},
      {"size no multiple of 512",
       vz,
       {"-s", "1000"},
       parse_verdict::bad,
       "virazodi: -s needs a multiple of 512 from 512 to 65536 bytes, not '1000'; see 'virazodi --help'"},
      {"size too large",
       vz,
       {"-s", "131072"},
       parse_verdict::bad,
       "virazodi: -s needs a multiple of 512 from 512 to 65536 bytes, not '131072'; see 'virazodi --help'"},
      {"size 0",
       vz,
       {"-s", "0"},
       parse_verdict::bad,
       "virazodi: -s needs a multiple of 512 from 512 to 65536 bytes, not '0'; see 'virazodi --help'"},
      {"link size with a unit",
       ln,
       {"-s", "16k"},
       parse_verdict::bad,
       "virazodi-link: -s needs a multiple of 512 from 512 to 65536 bytes, not '16k'; see 'virazodi-link "
       "--help'"},
      {"link transfers far too many",
       ln,
       {"-p", "99999999999999999999"},
       parse_verdict::bad,
       "virazodi-link: -p needs a number of transfers from 1 to 1024, not '99999999999999999999'; see "
       "'virazodi-link --help'"},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row, so a field set by an earlier row cannot make this one pass.
    options o;
    parse_result r = parse(c.program, c.args, o);
    // Compared as int because a scoped enum has no printed form of its own; a failure then shows
    // the two numbers.
    EXPECT_EQ(int(r.verdict), int(c.verdict));
    EXPECT_STREQ(r.message, c.message);
    // Help, version and bad end the program, so the fields mean nothing after them and are not
    // compared.
    if (c.verdict != parse_verdict::run) continue;
    EXPECT_STREQ(o.serial, c.serial);
    EXPECT_EQ(o.list, c.list);
    EXPECT_EQ(o.no_config, c.no_config);
    // Exact comparison of doubles is sound here: the times the table expects, 0, 2.5 and 3, have
    // exact binary forms.
    EXPECT_EQ(o.seconds, c.seconds);
    EXPECT_STREQ(o.capture, c.capture);
    EXPECT_EQ(o.transfers, c.transfers);
    EXPECT_EQ(o.transfer_size, c.transfer_size);
  }
}

// The bench views: each a flag of the display alone, combined as wished;
// a value given to one is one line of error.
TEST(CommandLine, ViewOptions) {
  // Filled by position like parse_case, with the five flags in the order average, hold, marker,
  // waterfall, relations. A row of -m -W therefore reads false, false, true, true and leaves
  // relations to its default.
  struct Case {
    tested program;
    std::vector<std::string> args;
    // Must not be null: the loop looks at its first character to tell a run from a refusal.
    const char *message;  // "" for run
    bool average = false, hold = false, marker = false, waterfall = false, relations = false;
    // The rows with circle:1000:360 show that the upper limits themselves are accepted; the list
    // of refused geometries below holds the values just past them, 1001 and 361.
    double radius = 0, angle = 0;  // --array: 0 for none
    const char *calibration = nullptr;
  } cases[] = {
      {tested::display, {"-a"}, "", true, false, false, false},
      {tested::display, {"-H"}, "", false, true, false, false},
      {tested::display, {"-m", "-W"}, "", false, false, true, true},
      {tested::display, {"-aHmW", "-p", "64"}, "", true, true, true, true},
      {tested::display, {"--average", "--hold", "--marker", "--waterfall"}, "", true, true, true, true},
      {tested::display, {"-R"}, "", false, false, false, false, true},
      {tested::display, {"-aHmWR"}, "", true, true, true, true, true},
      {tested::display, {"--relations", "--array", "circle:3"}, "", false, false, false, false, true, 3, 0},
      {tested::display,
       {"--array=circle:1.5:-45", "--calibration", "cal.txt"},
       "",
       false,
       false,
       false,
       false,
       false,
       1.5,
       -45,
       "cal.txt"},
      {tested::link,
       {"--array", "circle:1000:360", "--calibration=c"},
       "",
       false,
       false,
       false,
       false,
       false,
       1000,
       360,
       "c"},
      {tested::display, {"-R1"}, "virazodi: unknown option '-1'; see 'virazodi --help'"},
      {tested::link, {"-R"}, "virazodi-link: unknown option '-R'; see 'virazodi-link --help'"},
      {tested::display,
       {"--calibration", ""},
       "virazodi: --calibration needs a calibration file, not ''; see 'virazodi --help'"},
      {tested::display, {"-a5"}, "virazodi: unknown option '-5'; see 'virazodi --help'"},
      {tested::display, {"-W", "128"}, "virazodi: unexpected argument '128'; see 'virazodi --help'"},
      {tested::display, {"--average=4"}, "virazodi: unknown option '--average=4'; see 'virazodi --help'"},
      {tested::link, {"-a"}, "virazodi-link: unknown option '-a'; see 'virazodi-link --help'"},
      {tested::link,
       {"--waterfall"},
       "virazodi-link: unknown option '--waterfall'; see 'virazodi-link --help'"},
  };
  for (const Case &c : cases) {
    // The first argument names the row in a failure, so each row of this table needs at least one
    // argument.
    SCOPED_TRACE(c.args[0]);
    options o;
    parse_result r = parse(c.program, c.args, o);
    EXPECT_STREQ(r.message, c.message);
    // The verdict follows from the message: empty means run, anything else means bad. A row that
    // expects help or version therefore has no place in this table.
    EXPECT_EQ(int(r.verdict), int(*c.message ? parse_verdict::bad : parse_verdict::run));
    if (*c.message) continue;
    EXPECT_EQ(o.average, c.average);
    EXPECT_EQ(o.hold, c.hold);
    EXPECT_EQ(o.marker, c.marker);
    EXPECT_EQ(o.waterfall, c.waterfall);
    EXPECT_EQ(o.relations, c.relations);
    // The array is expected exactly when the row gives a radius. Rows without --array also check
    // that radius and angle stay 0 and the calibration stays null.
    EXPECT_EQ(o.array, c.radius > 0);
    EXPECT_EQ(o.array_radius_m, c.radius);
    EXPECT_EQ(o.array_angle_deg, c.angle);
    EXPECT_STREQ(o.calibration, c.calibration);
  }
  // The geometries --array refuses, each one line.
  for (const char *bad :
       {"circle", "circle:", "circle:0", "circle:-1", "circle:1001", "circle:3:", "circle:3:x",
        "circle:3:361", "circle:3:45:1", "circle:nan", "circle:inf", "Circle:3"}) {
    // The list covers a missing radius, a value out of range, an empty or extra part, and the
    // wrong case. nan needs its own refusal: each ordered comparison with it is false, so a test
    // such as "radius <= 0" would let it through.
    options o;
    parse_result r = parse(tested::display, {"--array", bad}, o);
    EXPECT_EQ(int(r.verdict), int(parse_verdict::bad)) << bad;
    // The whole line is compared, with the argument quoted as it was given, so the wording and the
    // pointer to --help are the same for each bad geometry.
    EXPECT_EQ(std::string(r.message),
              std::string("virazodi: --array needs circle:RADIUS_M or circle:RADIUS_M:ANGLE_DEG, not '") +
                  bad + "'; see 'virazodi --help'");
  }
  // The same size as in the usage test below. Only the presence of the view options is looked at
  // here; the form of the whole text is checked there.
  char text[8192];
  usage_text(tested::display, text, sizeof text);
  for (const char *line : {"-a, --average", "-H, --hold", "-m, --marker", "-W, --waterfall",
                           "-R, --relations", "--calibration FILE", "--array GEOMETRY"})
    EXPECT_NE(strstr(text, line), nullptr) << line << "\n" << text;
}

// The link's --calibrate and --bearings: both need -f (the wavelength and
// the calibration's frequency come from it), neither goes with --convert,
// and a calibration is measured without one applied.
TEST(CommandLine, CalibrateAndBearings) {
  // Each row goes to the link's parser, so no program is named. The third row puts -f after
  // --bearings and still runs: whether -f is there can only be judged once the whole line has been
  // read, not when --bearings is met.
  struct Case {
    std::vector<std::string> args;
    const char *message;  // "" for run
    const char *calibrate = nullptr;
    bool bearings = false;
  } cases[] = {
      {{"-f", "10e6", "--calibrate", "rx.cal"}, "", "rx.cal"},
      {{"-f", "10e6", "--bearings", "--array", "circle:3", "--calibration", "rx.cal"}, "", nullptr, true},
      {{"--bearings", "-f", "1e7", "--calibrate=rx.cal"}, "", "rx.cal", true},
      {{"--bearings"}, "virazodi-link: -f HZ is needed beside '--bearings'; see 'virazodi-link --help'"},
      {{"--calibrate", "rx.cal", "-t", "5"},
       "virazodi-link: -f HZ is needed beside '--calibrate'; see 'virazodi-link --help'"},
      {{"-f", "1e7", "--calibrate", ""},
       "virazodi-link: --calibrate needs a file name, not ''; see 'virazodi-link --help'"},
      {{"-f", "1e7", "--calibrate", "a", "--calibration", "b"},
       "virazodi-link: --calibrate measures the receivers as they are, without '--calibration'; see "
       "'virazodi-link --help'"},
      {{"-f", "1e7", "--bearings", "--convert", "run.vzc", "--sigmf", "rec"},
       "virazodi-link: --convert takes no '--bearings'; see 'virazodi-link --help'"},
      {{"--bearings=1"}, "virazodi-link: unknown option '--bearings=1'; see 'virazodi-link --help'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    options o;
    parse_result r = parse(tested::link, c.args, o);
    EXPECT_STREQ(r.message, c.message);
    // A refused line has no fields worth comparing. For the others, calibrate is null unless a
    // file was given, so the row with --bearings alone also shows that no calibration run is asked
    // for.
    if (*c.message) continue;
    EXPECT_STREQ(o.calibrate, c.calibrate);
    EXPECT_EQ(o.bearings, c.bearings);
  }
  // The display must refuse both options of the link. The extra "x" serves as the value
  // --calibrate takes in the link, so a missing argument is not the reason for the refusal. Only
  // the verdict is compared.
  for (const char *display_refuses : {"--bearings", "--calibrate"}) {
    options o;
    EXPECT_EQ(int(parse(tested::display, {display_refuses, "x"}, o).verdict), int(parse_verdict::bad));
  }
}

// Two parses in a row start afresh (getopt keeps its state in globals).
TEST(CommandLine, EachParseStartsAfresh) {
  // -nx fails in the middle of a group of letters, the point where getopt remembers both an index
  // and a place inside the argument. A second parse that kept either would start in the wrong
  // place and miss its -t.
  options a;
  EXPECT_EQ(int(parse(tested::link, {"-nx"}, a).verdict), int(parse_verdict::bad));
  options b;
  EXPECT_EQ(int(parse(tested::link, {"-t", "1"}, b).verdict), int(parse_verdict::run));
  EXPECT_EQ(b.seconds, 1.0);
  // The -n accepted in the first line must not show up in the second.
  EXPECT_FALSE(b.no_config);
}

// Every option a program takes is in its usage text, and no other.
TEST(CommandLine, UsageNamesEveryOptionOfItsProgram) {
  // The entries of `has` are matched as one piece, short form, long form and value name together,
  // so a change in spelling or spacing in the usage text has to be made here too. Those of `lacks`
  // may not occur anywhere in the text, not even in a sentence about the other program.
  struct {
    tested program;
    std::vector<std::string> has, lacks;
  } cases[] = {
      {tested::display,
       {"-d, --device SERIAL", "-p, --transfers N", "-s, --size BYTES", "-h, --help", "-V, --version"},
       {"--list", "--write"}},
      {tested::link,
       {"-d, --device SERIAL", "-p, --transfers N", "-s, --size BYTES", "-l, --list", "-n, --no-config",
        "-t, --time SECONDS", "-w, --write FILE", "-h, --help", "-V, --version"},
       {}},
  };
  for (const auto &c : cases) {
    char text[8192];
    usage_text(c.program, text, sizeof text);
    std::string usage = text;
    // rfind with position 0 asks whether the text starts this way. The space after the name
    // matters: without it, "Usage: virazodi" would also match the link's text.
    EXPECT_EQ(usage.rfind(std::string("Usage: ") + program_name(c.program) + " ", 0), 0u) << usage;
    // A text cut off by a buffer that is too small would most likely lose this last newline, so
    // the check also guards the 8192 bytes above.
    EXPECT_EQ(usage.back(), '\n');
    for (const std::string &h : c.has) EXPECT_NE(usage.find(h), std::string::npos) << h << "\n" << usage;
    for (const std::string &l : c.lacks) EXPECT_EQ(usage.find(l), std::string::npos) << l << "\n" << usage;
  }
}

// --- the programs -------------------------------------------------------

const std::string demo_image = VZ_BUILD_DIR "/demo/tebo_4c.bin";
constexpr int startup_ms = 60000;  // on a busy machine

// Gives each test a temporary folder with its own copies of both programs and the demo image. A
// test calls start(), waits through proc for an exit or some output, and then reads the output and
// the emulator's exchange log, which also lies in that folder.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    for (const char *p : {"virazodi-emu", "virazodi-link-emu"}) {
      // Copies of their own, which the unprivileged child can run even when
      // the build tree is closed to other users.
      ASSERT_TRUE(vz_test::copy_file(std::string(VZ_BUILD_DIR "/") + p, dir.path() + "/" + p)) << p;
      // Mode 0755 lets a user other than the owner read and run the copy, which the child needs
      // since it runs without the test's privileges.
      ASSERT_EQ(chmod((dir.path() + "/" + p).c_str(), 0755), 0);
    }
    // The child works in this folder, so arguments can use the bare name. The test of bad
    // arguments does so: it gives tebo_4c.bin to --calibration as a file that is there but is no
    // calibration.
    ASSERT_TRUE(vz_test::copy_file(demo_image, dir.path() + "/tebo_4c.bin"));
  }

  // `over`: NAME=value settings in place of the ones given here.
  void start(const std::string &program, const std::vector<std::string> &args, const std::string &faults,
             const std::string &display = "", const std::vector<std::string> &over = {}) {
    // Builds the child's environment from the fixed settings, lets `over` replace some by name,
    // and starts the child. An empty `display` gives the child an empty DISPLAY, so a program that
    // reaches for an X server without need fails the test.
    vz_test::ProcOptions o;
    o.program = dir.path() + "/" + program;
    o.args = args;
    o.cwd = dir.path();
    o.env = {"DISPLAY=" + display, "RXEMU_LOG=" + log_path(), "RXEMU_FAULTS=" + faults,
             "RXEMU_SAMPLE_RATE=250000"};
    for (const std::string &setting : over) {
      // The name keeps its "=": RXEMU_LOG=no gives "RXEMU_LOG=", which cannot match a longer name
      // that begins the same way. Each setting must contain "=": without one, find returns npos,
      // npos + 1 wraps to 0, and the empty name would match and remove all the settings.
      const std::string name = setting.substr(0, setting.find('=') + 1);
      std::erase_if(o.env, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
      // The old entry is removed before the new one is added because, with a name listed twice,
      // which value the child sees would depend on how it looks the name up.
      o.env.push_back(setting);
    }
    // The new child is created before the old Process object is destroyed, and both would use the
    // same log and folder. A test that calls start() in a loop lets the earlier child end first;
    // its output is gone after this line.
    proc = std::make_unique<vz_test::Process>(o);
    ASSERT_TRUE(proc->started()) << proc->error();
  }

  std::string log_path() const { return dir.path() + "/exchange.log"; }
  // Reads the log anew on each call, so the answer is only as complete as the file is at that
  // moment. Wait for the child to end before drawing conclusions from an event that is absent.
  std::vector<std::string> log_events(const std::string &ev) const {
    return vz_test::events_of(vz_test::read_file(log_path()), ev);
  }
  std::string describe() const { return "\n--- stdout:\n" + proc->out() + "\n--- stderr:\n" + proc->err(); }

  // Declared before proc on purpose: members are destroyed in reverse order, so the process object
  // goes before the folder its child works in.
  vz_test::TempDir dir;
  std::unique_ptr<vz_test::Process> proc;
};

// Help, version and a bad command line end before anything is opened: no
// X connection is needed (DISPLAY is empty), and the emulator saw no open.
TEST_F(Programs, HelpVersionAndBadArgumentsOpenNothing) {
  // Rows are grouped by what refuses them: the parser, the calibration file, or a combination that
  // makes no sense. In the last group the order does not matter (-n -l is refused like -l -n would
  // be), and the message names the short form even when --device was typed.
  struct Case {
    const char *program;
    std::vector<std::string> args;
    int status;
    const char *first_line;  // regex on the first line of stdout (status 0) or stderr (status 2)
  } cases[] = {
      {"virazodi-emu",
       {"--help"},
       0,
       "^Usage: virazodi \\[-d SERIAL\\] \\[-p N\\] \\[-s BYTES\\] \\[-a\\] \\[-H\\] \\[-m\\] \\[-W\\] "
       "\\[-R\\] "
       "\\[--calibration FILE\\] \\[--array GEOMETRY\\]$"},
      {"virazodi-emu", {"-h"}, 0, "^Usage: virazodi "},
      {"virazodi-emu", {"--version"}, 0, "^virazodi 0\\.1\\.0$"},
      {"virazodi-emu", {"-V"}, 0, "^virazodi 0\\.1\\.0$"},
      {"virazodi-emu", {"--bogus"}, 2, "^virazodi: unknown option '--bogus'; see 'virazodi --help'$"},
      {"virazodi-emu", {"-d"}, 2, "^virazodi: missing argument for '-d'"},
      {"virazodi-emu", {"now"}, 2, "^virazodi: unexpected argument 'now'"},
      {"virazodi-link-emu",
       {"--help"},
       0,
       "^Usage: virazodi-link \\[-d SERIAL\\] \\[-p N\\] \\[-s BYTES\\] \\[-n\\] \\[-t SECONDS\\]"},
      {"virazodi-link-emu", {"--version"}, 0, "^virazodi-link 0\\.1\\.0$"},
      {"virazodi-link-emu", {"-t", "soon"}, 2, "^virazodi-link: -t needs a number of seconds above 0"},
      {"virazodi-link-emu", {"-q"}, 2, "^virazodi-link: unknown option '-q'"},
      {"virazodi-link-emu", {"-l", "extra"}, 2, "^virazodi-link: unexpected argument 'extra'"},
      {"virazodi-emu", {"-p", "0"}, 2, "^virazodi: -p needs a number of transfers from 1 to 1024, not '0'"},
      {"virazodi-emu", {"-aHmW", "-x"}, 2, "^virazodi: unknown option '-x'; see 'virazodi --help'$"},
      {"virazodi-emu", {"--hold=1"}, 2, "^virazodi: unknown option '--hold=1'"},
      {"virazodi-emu", {"-R", "--array", "circle:-3"}, 2, "^virazodi: --array needs circle:RADIUS_M or"},
      {"virazodi-emu",
       {"-R", "--calibration", "tebo_4c.bin"},
       2,
       "^virazodi: --calibration tebo_4c.bin: not a calibration file"},
      {"virazodi-emu",
       {"--array", "circle:3", "--calibration", "three.cal"},
       2,
       "^virazodi: --calibration three.cal: a calibration for 3 channels; the receiver has 4$"},
      {"virazodi-emu", {"--calibration", "none.cal"}, 2, "^virazodi: --calibration none.cal: No such file"},
      {"virazodi-link-emu", {"--array", "square:3"}, 2, "^virazodi-link: --array needs circle:RADIUS_M"},
      {"virazodi-emu",
       {"-s", "1000"},
       2,
       "^virazodi: -s needs a multiple of 512 from 512 to 65536 bytes, not"},
      {"virazodi-link-emu",
       {"-p", "2048"},
       2,
       "^virazodi-link: -p needs a number of transfers from 1 to 1024"},
      {"virazodi-link-emu", {"-s", "100"}, 2, "^virazodi-link: -s needs a multiple of 512 from 512 to 65536"},
      // A value's control characters are escaped: the message stays one line.
      {"virazodi-link-emu",
       {"-t", "x\n\x1b[31m\t"},
       2,
       "^virazodi-link: -t needs a number of seconds above 0, not 'x\\\\n\\\\x1b\\[31m\\\\t'; see "
       "'virazodi-link --help'$"},
      {"virazodi-emu", {"--bogus\r\x1b[2J"}, 2, "^virazodi: unknown option '--bogus\\\\r\\\\x1b\\[2J'; see"},
      // What means nothing beside -l or --convert is refused, not ignored.
      {"virazodi-link-emu",
       {"-l", "-t", "3"},
       2,
       "^virazodi-link: -l only lists the bridges and ends; it takes no '-t'; see 'virazodi-link --help'$"},
      {"virazodi-link-emu",
       {"-l", "--device", "RX000001"},
       2,
       "^virazodi-link: -l only lists .* no '-d'; see"},
      {"virazodi-link-emu", {"-n", "-l"}, 2, "^virazodi-link: -l only lists .* no '-n'; see"},
      {"virazodi-link-emu", {"-l", "-p", "4"}, 2, "^virazodi-link: -l only lists .* no '-p'; see"},
      {"virazodi-link-emu",
       {"--convert", "run.vzc", "--sigmf", "rec", "-t", "2"},
       2,
       "^virazodi-link: --convert reads a capture without a receiver; it takes no '-t'; see 'virazodi-link "
       "--help'$"},
      {"virazodi-link-emu",
       {"--convert", "run.vzc", "--sigmf", "rec", "-d", "X"},
       2,
       "^virazodi-link: --convert .* no '-d'; see"},
      {"virazodi-link-emu",
       {"-n", "--convert", "run.vzc", "--sigmf", "rec"},
       2,
       "^virazodi-link: --convert .* no '-n'; see"},
      {"virazodi-link-emu",
       {"--convert", "run.vzc", "--sigmf", "rec", "-p", "8"},
       2,
       "^virazodi-link: --convert .* no '-p'; see"},
  };
  // A calibration of another receiver, one of three channels.
  {
    // Written where the child's working folder is, so the row can name it as three.cal. The file
    // stops after the frequency, with no coherence or channel lines, and the row still expects the
    // message about 3 channels: the count has to be judged before the rest of the file is asked
    // for.
    FILE *f = fopen((dir.path() + "/three.cal").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("virazodi-calibration 1\nchannels 3\nfrequency_hz 10000000\n", f);
    fclose(f);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
    // Removes the log of the row before, so that the events looked for at the end of this turn can
    // only come from this child. When there is no log the call just fails, which does not matter.
    unlink(log_path().c_str());
    start(c.program, c.args, "");
    // Ten seconds instead of startup_ms, since these runs end before a bridge, a window or an
    // image is involved.
    EXPECT_EQ(proc->wait_exit(10000), c.status) << describe();
    // Help and version answer on stdout with status 0; a refusal goes to stderr with status 2. The
    // status picks the stream whose first line is matched.
    std::vector<std::string> lines = lines_of(c.status == 0 ? proc->out() : proc->err());
    // Has to end the test when it fails, because lines[0] is read next.
    ASSERT_FALSE(lines.empty()) << describe();
    // A search, not a full match: a pattern without $ checks only how the line begins, which keeps
    // the long refusals short in the table.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(c.first_line))) << describe();
    // An error is one line on stderr, nothing on stdout; help and version
    // write nothing to stderr.
    if (c.status == 2) {
      EXPECT_EQ(lines.size(), 1u) << describe();
      EXPECT_EQ(proc->out(), "") << describe();
    } else {
      EXPECT_EQ(proc->err(), "") << describe();
    }
    // Two levels are checked: no bridge was opened, and the USB library was not even initialised.
    EXPECT_TRUE(log_events("open").empty()) << "something was opened";
    EXPECT_TRUE(log_events("init").empty()) << "the USB library was started";
  }
}

// A value from outside the program (an argument, a path, an environment
// variable of the emulator, DISPLAY, a bridge's strings) appears in its message with each
// control character escaped (DEL and the C1 controls too) and each byte that
// is no UTF-8 character as \xHH, UTF-8 text as it is: the message stays one
// line and no terminal sequence reaches the terminal. The same messages for
// printable values are the programs' lines as ever.
TEST_F(Programs, ValuesFromOutsideAreEscapedInTheirMessages) {
  const std::string dir_path = dir.path();
  // Writes by length and in binary mode, because the damaged capture contains zero bytes that a
  // string function would stop at. Its ASSERT leaves only the lambda, not the test.
  auto write = [&](const std::string &name, const std::string &bytes) {
    FILE *f = fopen((dir_path + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  };
  // Two files for the rows below. The old recording only has to exist, so that -w without
  // --replace is refused. The damaged capture has 18 bytes: 12 of text, version 1 and header size
  // 16, then six zeros. Four of those complete the 16-byte header and the last two are the length
  // of the first record, hence "damaged at byte 16" and "a record of 0 bytes".
  write("old\x1b[2J.vzc", "an earlier recording");
  // A capture whose first record is empty: no bridge sends one.
  write("dam\x1bged.vzc", std::string("VZCAPTUR\x01\x00\x10\x00", 12) + std::string(6, '\0'));
  struct Case {
    const char *program;
    std::vector<std::string> args;
    // Passed to start() as `over`, so a row can replace RXEMU_FAULTS or RXEMU_LOG although the
    // fixture sets them. Many rows add -d NONE, a serial no emulated bridge has: the run prints
    // the emulator's complaint about the variable and then ends by itself.
    std::vector<std::string> env;  // in place of the fixture's
    int status;
    // Holds the escaped form as it appears on the terminal: \\x1b in the source is a backslash and
    // three characters in the output, not the control byte. Only the UTF-8 letter in the serial
    // row is expected as raw bytes.
    std::string line;  // a whole line of stdout or stderr
  } cases[] = {
      {"virazodi-link-emu",
       {"--sigmf", "no\n\x1b[31m/rec", "-t", "1"},
       {},
       2,
       "SigMF recording no\\n\\x1b[31m/rec-ch1.sigmf-data: No such file or directory"},
      {"virazodi-link-emu",
       {"-w", "no\x7f/x.vzc", "-t", "1"},
       {},
       1,
       "Capture file no\\x7f/x.vzc: No such file or directory"},
      {"virazodi-link-emu",
       {"-w", "old\x1b[2J.vzc", "-t", "1"},
       {},
       2,
       "virazodi-link: old\\x1b[2J.vzc exists: an earlier recording is replaced only with --replace"},
      {"virazodi-link-emu",
       {"--convert", "dam\x1bged.vzc", "--sigmf", "rec"},
       {},
       1,
       "virazodi-link: dam\\x1bged.vzc: damaged at byte 16 (record 1): a record of 0 bytes, which no bridge "
       "sends (1 to 512); the rest of the file is left out"},
      // UTF-8 as it is; a C1 control (U+009B, CSI) and a stray byte escaped.
      {"virazodi-link-emu",
       {"-d", "R\xc3\xa9\xc2\x9b\xff", "-t", "1"},
       {},
       1,
       "No FT2232 with serial R\xc3\xa9\\xc2\\x9b\\xff found"},
      {"virazodi-emu",
       {},
       {"DISPLAY=:9\x1b[31m"},
       1,
       "Cannot open X display \"DISPLAY=:9\\x1b[31m\": is an X server running there, and may this user "
       "connect to it?"},
      {"virazodi-link-emu",
       {"-d", "NONE", "-t", "1"},
       {"RXEMU_SAMPLE_RATE=x\n\x1b[31m"},
       1,
       "rxemu: RXEMU_SAMPLE_RATE=x\\n\\x1b[31m is not a rate; using 1e6"},
      {"virazodi-link-emu",
       {"-d", "NONE", "-t", "1"},
       {"RXEMU_UNPACED=\x7f"},
       1,
       "rxemu: RXEMU_UNPACED=\\x7f is not 1 or 0 (yes or no, true or false, on or off); taken as 0"},
      {"virazodi-link-emu",
       {"-d", "NONE", "-t", "1"},
       {"RXEMU_LATENCY_MS=1\xff"},
       1,
       "rxemu: RXEMU_LATENCY_MS=1\\xff is not a whole number from 0 to 255; using 16"},
      {"virazodi-link-emu",
       {"-d", "NONE", "-t", "1"},
       {"RXEMU_FAULTS=bo\ngus"},
       2,
       "rxemu: RXEMU_FAULTS: unknown fault 'bo\\ngus'"},
      {"virazodi-link-emu",
       {"-d", "NONE", "-t", "1"},
       {"RXEMU_REPLAY=no\x1b.vzc"},
       2,
       "rxemu: RXEMU_REPLAY: no\\x1b.vzc: No such file or directory"},
      {"virazodi-link-emu",
       {"-d", "NONE", "-t", "1"},
       {"RXEMU_LOG=no\n/x.log"},
       1,
       "rxemu: cannot write the exchange log no\\n/x.log: No such file or directory"},
      // A bridge's own strings, from an EEPROM written by another tool.
      {"virazodi-link-emu",
       {"-l"},
       {"RXEMU_FAULTS=twobridges,oddstrings"},
       0,
       "bus 001 address 006: serial FT\\x1b[31m02, manufacturer \"FTDI\\r\\n\", product "
       "\"JTAG\\x1b]0;x\\x07\\x7f\", interface 0 free, interface 1 free"},
      {"virazodi-link-emu",
       {"-n", "-t", "1"},
       {"RXEMU_FAULTS=twobridges,oddstrings"},
       1,
       "2 FT2232 on the bus, serials RX000001, FT\\x1b[31m02; using the first, RX000001; choose one with -d "
       "SERIAL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    start(c.program, c.args, "", "", c.env);
    EXPECT_EQ(proc->wait_exit(startup_ms), c.status) << describe();
    // The message may be on either stream, depending on the program and the emulator, so the lines
    // of both are put into one list.
    std::vector<std::string> lines = lines_of(proc->out());
    for (const std::string &l : lines_of(proc->err())) lines.push_back(l);
    // Compares whole lines for equality. A newline that got through unescaped would split the
    // message in two, and neither half would match.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), c.line) != lines.end()) << describe();
    const std::string all = proc->out() + proc->err();
    // No expected line holds one of these bytes raw; the accented letter is c3 a9, so it does not
    // trip the search. Newline is left out of the list since it ends each line; the comparison
    // above covers it.
    for (char raw : {'\x1b', '\x7f', '\x9b', '\xff'})
      EXPECT_EQ(all.find(raw), std::string::npos)
          << "byte " << int(static_cast<unsigned char>(raw)) << describe();
  }
}

// -d chooses the bridge by its serial for both channels; without it the
// first is taken as always, and a second one on the bus is named on stderr.
TEST_F(Programs, DeviceChoosesTheBridgeBySerial) {
  // The display needs an X server to get as far as the bridge. One virtual server is started for
  // the test and shared by the rows, one child after another.
  vz_test::Xvfb server;
  ASSERT_TRUE(server.ok()) << server.error();
  // Expected after the "No FT2232 with serial" line: without the bridge the receiver gets no
  // image, and the program ends with status 1 instead of going on.
  const std::string stop_b =
      "Receiver cannot be configured: FT2232 channel B cannot be opened: the program stops";
  struct Case {
    const char *name;
    const char *faults;
    std::vector<std::string> args;
    // With -1 the row waits for the transfers to be submitted, checks that the program keeps
    // running, and then interrupts it; the exit status is not compared.
    int status;           // -1: still running after a while (then killed)
    // In these rows the receiver RX000001 sits at address 5. The other bridge, FT000002, is at 6
    // when it is listed second (twobridges) and at 4 when it is listed first (jtagfirst).
    const char *address;  // the bridge both claims went to ("": none)
    // Differs from having sent the image: the rows that end up on FT000002 print the same "Sent"
    // line, yet no receiver behind that bridge accepts anything, so they expect false.
    bool configured;      // the receiver accepted its image
    std::vector<std::string> lines;
    // Empty means that the note about several bridges must not appear at all. As a regex the empty
    // string matches any text, so the loop checks that case separately.
    const char *err;  // regex on stderr
  } cases[] = {
      {"first of two, told on stderr",
       "twobridges",
       {},
       -1,
       "5",
       true,
       {"Loading firmware", "Found a FT2232", "Sent", "Found a FT2232", "Submitting transfers..."},
       "(^|\n)2 FT2232 on the bus, serials RX000001, FT000002; using the first, RX000001; choose one with -d "
       "SERIAL\n"},
      {"the receiver by its serial",
       "twobridges",
       {"-d", "RX000001"},
       -1,
       "5",
       true,
       {"Loading firmware", "Found a FT2232", "Sent", "Found a FT2232", "Submitting transfers..."},
       ""},
      {"the other by its serial",
       "twobridges",
       {"--device", "FT000002"},
       -1,
       "6",
       false,
       {"Loading firmware", "Found a FT2232", "Sent", "Found a FT2232", "Submitting transfers..."},
       ""},
      {"one bridge, its serial", "", {"-d", "RX000001"}, -1, "5", true, {"Submitting transfers..."}, ""},
      // An FT2232 JTAG adapter listed before the receiver: taken without -d
      // (nothing behind it but the bridge's latency timer answers, the
      // transfers it does not reach time out), the receiver by
      // its serial.
      {"a bare bridge listed first",
       "jtagfirst",
       {},
       -1,
       "4",
       false,
       {"Found a FT2232", "Sent", "Found a FT2232", "Submitting transfers...", "",
        "Async transfer error:  Timeout occured"},
       "(^|\\n)2 FT2232 on the bus, serials FT000002, RX000001; using the first, FT000002; choose one with "
       "-d "
       "SERIAL\\n"},
      {"the receiver behind a bridge listed first",
       "jtagfirst",
       {"-d", "RX000001"},
       -1,
       "5",
       true,
       {"Found a FT2232", "Sent", "Found a FT2232", "Submitting transfers..."},
       ""},
      {"unknown serial, two bridges",
       "jtagfirst",
       {"-d", "FT00000"},
       1,
       "",
       false,
       {"No FT2232 with serial FT00000 found", stop_b},
       ""},
      {"unknown serial",
       "twobridges",
       {"-d", "RX00000"},
       1,
       "",
       false,
       {"Loading firmware", "No FT2232 with serial RX00000 found", stop_b},
       ""},
      // The serial as typed, its control characters escaped: one line, and
      // no terminal sequence reaches the terminal.
      {"a serial with control characters",
       "",
       {"-d", "x\n\x1b[31m\x7f"},
       1,
       "",
       false,
       {"Loading firmware", "No FT2232 with serial x\\n\\x1b[31m\\x7f found", stop_b},
       ""},
      // Bridges with no serial string: -d never matches them, and the note
      // names the one taken by its bus and address.
      {"two bridges without a serial",
       "twobridges,noserial",
       {},
       -1,
       "5",
       true,
       {"Loading firmware", "Found a FT2232", "Sent", "Found a FT2232", "Submitting transfers..."},
       "(^|\n)2 FT2232 on the bus, serials \\(none\\), \\(none\\); using the first, bus 001 address 005; -d "
       "cannot tell bridges without a serial apart\n"},
      {"a bare bridge without a serial listed first",
       "jtagfirst,noserial",
       {},
       -1,
       "4",
       false,
       {"Found a FT2232", "Sent", "Found a FT2232", "Submitting transfers..."},
       "(^|\n)2 FT2232 on the bus, serials \\(none\\), \\(none\\); using the first, bus 001 address 004; -d "
       "cannot tell bridges without a serial apart\n"},
      {"a serial never matches a bridge without one",
       "noserial",
       {"-d", "RX000001"},
       1,
       "",
       false,
       {"Loading firmware", "No FT2232 with serial RX000001 found", stop_b},
       ""},
      {"no bridge",
       "nobridge",
       {"-d", "RX000001"},
       1,
       "",
       false,
       {"Loading firmware", "No FT2232 with serial RX000001 found", stop_b},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_path().c_str());
    start("virazodi-emu", c.args, c.faults, server.name());
    if (c.status >= 0) {
      EXPECT_EQ(proc->wait_exit(startup_ms), c.status) << describe();
    } else {
      // Ends the test when the program does not get this far, since the checks after it rely on a
      // stream that was started.
      ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
      // Long enough for a failure soon after the submission to end the program, so that the check
      // for running means something, and for later lines such as the time-out of the bare bridge
      // to be printed.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(proc->running()) << describe();
      // The log reaches its file about once a second; SIGINT lets it out.
      proc->signal(SIGINT);
      // Waits for the child to end, because the log and both outputs are read below and must be
      // complete by then.
      proc->wait_exit(10000);
    }
    // A copy, as the table is const. "Sent" is a short form in the rows; it becomes the full line
    // with the size of the image, 2097152 bytes, which is 2 MiB.
    std::vector<std::string> lines = c.lines;
    for (std::string &l : lines)
      if (l == "Sent") l = "Sent 2097152 bytes";
    EXPECT_TRUE(lines_in_order(proc->out(), lines)) << describe();
    EXPECT_TRUE(std::regex_search(proc->err(), std::regex(c.err))) << describe();
    if (*c.err == '\0') {
      EXPECT_EQ(proc->err().find("FT2232 on the bus"), std::string::npos) << describe();
    }

    // Both channels were claimed on the bridge chosen; the opens that read
    // a serial claim nothing.
    // (Handle slots are reused once closed: the open before each claim counts.)
    std::vector<std::string> claimed;
    // Maps a handle to the address it was last opened on. The log has to be walked in order: a
    // handle number used for bridge 5 and closed may next stand for bridge 6, and each claim must
    // be looked up before a later open changes the entry.
    std::map<std::string, std::string> address_of;
    for (const std::string &line : lines_of(vz_test::read_file(log_path()))) {
      // An open that failed gives no usable handle and must not replace the address stored for
      // that number.
      if (field(line, "ev") == "open" && field(line, "result") == "0")
        address_of[field(line, "handle")] = field(line, "address");
      // Each claim becomes "address:interface". A claim on a handle that was never seen to open
      // gets an empty address, such as ":1", and so fails the comparison below.
      if (field(line, "ev") == "claim")
        claimed.push_back(address_of[field(line, "handle")] + ":" + field(line, "iface"));
    }
    if (*c.address != '\0') {
      // At least two, since more claims may lie between them; it also has to end the test, because
      // the first and last entries are read next.
      ASSERT_GE(claimed.size(), 2u) << describe();
      // The order is the program's: interface 1, channel B, comes first for the configuration, and
      // interface 0, channel A, last for the stream. With twobridges and no -d that gives "5:1"
      // and then "5:0".
      EXPECT_EQ(claimed[0], std::string(c.address) + ":1");
      EXPECT_EQ(claimed.back(), std::string(c.address) + ":0");
    } else {
      // With an unknown serial the program may open bridges to read their serials, but it may not
      // claim one.
      EXPECT_TRUE(claimed.empty()) << describe();
    }
    // One accepted configuration anywhere in the log is enough. The comparison works both ways: a
    // row that expects false fails if the image reached the receiver in spite of the bridge
    // chosen.
    bool accepted = false;
    for (const std::string &line : log_events("config"))
      accepted = accepted || field(line, "result") == "accepted";
    EXPECT_EQ(accepted, c.configured);
  }
}

}  // namespace
