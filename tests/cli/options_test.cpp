/*
 * Checks how the krvc command line is turned into a parsed command: which argument lists are
 * refused, which values are taken over, and what the names, tag, key and echo look like
 * afterwards. The fixture parses into one shared command, and setup() passes the options of that
 * command through api::checkOptions, so a test must parse successfully before it asks for
 * settings, piece size or tag. Rules with many variants live in tables whose rows become
 * separately named tests; shorter ones are looped over inside a single test. Only the last test
 * goes through cli::parseOptions, the entry point that also starts a run.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "api/job_options.h"
#include "cli_test_support.h"
#include "platform/platform.h"
#include "settings/run_settings.h"
#include "support/named_cases.h"
#include "support/program_state.h"

namespace {

using testsupport::caseName;
using testsupport::PrintTo;  // NOLINT(misc-unused-using-decls): gtest finds it by ADL

using cli::ParsedCommand;
using cli_test::Argv;

class Options : public testsupport::FreshProgramTest {
 protected:
  // Takes the arguments by reference so that a test can look at args.texts afterwards and see what
  // the parser changed in them.
  int parse(Argv& args) { return cli::parseCommandLine(args.argc(), args.argv(), command); }
  // Inside this overload args is an lvalue, so the call goes to the overload above and does not
  // recurse. The temporary Argv is gone once the calling statement ends, so a later setup() relies
  // on command not pointing into it.
  int parse(Argv&& args) { return parse(args); }

  // What the library makes of the parsed options: the settings, piece size and tag of the run.
  api::JobSetup setup() const {
    api::JobSetup made;
    // EXPECT is needed here because the ASSERT macros cannot be used in a function that returns a
    // value. A refused set of options is therefore reported, but the caller still goes on with
    // whatever made holds.
    EXPECT_EQ(api::checkOptions(command.options, made), result::ResultCode::kOk);
    return made;
  }

  // Several tests parse more than once into this same object, so nothing from an earlier parse may
  // survive into the next one.
  ParsedCommand command;
};

// One argument list that must be refused. The program name is not part of args; Argv puts it at
// index 0, so args[0] here is argument 1 for the parser.
struct ViolationCase {
  const char* name;
  std::vector<std::string> args;
};

std::string repeated(std::size_t count, char c = 'x') { return std::string(count, c); }

// Options are matched without regard to case, so -TEXTDE and -textde count as the same format
// given twice. Numeric rows sit just outside a limit whose inside is tested further down: 255 and
// 32769 for -b, 257 characters for -u, 251 for -tw, 65 for -tj. PieceSizeHuge does not fit in 64
// bits and must be refused, not wrapped into the range. How many names are allowed depends on the
// streams: with -stdin exactly one, with both streams none.
const std::vector<ViolationCase> kViolations = {
    {"NoArguments", {}},
    {"HelpNotFirst", {"in", "-h"}},
    {"DirectionTwice", {"-c", "-compress", "in"}},
    {"PackAndUnpack", {"-c", "-d", "in"}},
    {"TextAndBin", {"-text", "-bin", "in"}},
    {"RecAndTextbin", {"-rec", "-textbin", "in"}},
    {"SameFormatTwice", {"-TEXTDE", "-textde", "in"}},
    {"KeyTwice", {"-k", "a", "-key", "b", "in"}},
    {"UserDataTwice", {"-u", "a", "-u", "b", "in"}},
    {"OverwriteTwice", {"-o", "-overwrite", "in"}},
    {"PieceSizeTwice", {"-b1000", "-b2000", "in"}},
    {"StdinTwice", {"-stdin", "-stdin", "-c", "out"}},
    {"StdoutTwice", {"-stdout", "-STDOUT", "in"}},
    {"KeyLast", {"in", "-k"}},
    {"UserDataLast", {"in", "-u"}},
    {"KeyFollowedByOption", {"-k", "-c", "in"}},
    {"UserDataFollowedByOption", {"-u", "-x", "in"}},
    {"UserDataEmpty", {"-u", "", "in"}},
    {"UserDataTooLong", {"-u", repeated(257), "in"}},
    {"PieceSizeBelowRange", {"-b255", "in"}},
    {"PieceSizeAboveRange", {"-b32769", "in"}},
    {"PieceSizeHuge", {"-b99999999999999999999", "in"}},
    {"PieceSizeMissing", {"-b", "in"}},
    {"PieceSizeNotANumber", {"-bytes", "in"}},
    {"SizeSetZero", {"-ts0", "in"}},
    {"SizeSetFive", {"-ts5", "in"}},
    {"BlockSizeZero", {"-tb0", "in"}},
    {"BlockSizeTen", {"-tb10", "in"}},
    {"WorkFactor251", {"-tw251", "in"}},
    {"PrintNamesTwo", {"-tp2", "in"}},
    {"LoopTraceThree", {"-tc3", "in"}},
    {"VerbosityFive", {"-tv5", "in"}},
    {"TraceLevelThree", {"-ta3", "in"}},
    {"KeyTraceTwo", {"-tk2", "in"}},
    {"WorkersAboveRange", {"-tj65", "in"}},
    {"WorkersWithoutNumber", {"-tj", "in"}},
    {"DummySwitchTwo", {"-td2", "in"}},
    {"UnknownTuningLetter", {"-tx1", "in"}},
    {"SizeSetWithoutDigit", {"-ts", "in"}},
    {"SizeSetWithLetter", {"-tsa", "in"}},
    {"TuningWithoutLetter", {"-t", "in"}},
    {"UnknownOption", {"-x", "in"}},
    {"DashAlone", {"-", "in"}},
    {"PartOfStdin", {"-std", "in"}},
    {"ThreeNames", {"a", "b", "c"}},
    {"StdinWithoutName", {"-stdin", "-c"}},
    {"StdinWithTwoNames", {"-stdin", "-c", "a", "b"}},
    {"StdinStdoutWithName", {"-stdin", "-stdout", "-c", "a"}},
    {"StdoutBetweenTwoNames", {"a", "-stdout", "b"}},
    {"StdoutWithoutName", {"-stdout"}},
    {"DashAsUserData", {"-u", "-", "in"}},
    {"ListTwice", {"-l", "-list", "in"}},
    {"ListWithoutName", {"-l"}},
    {"ListWithPack", {"-l", "-c", "in"}},
    {"ListWithUnpack", {"-d", "-l", "in"}},
    {"ListWithOverwrite", {"-l", "-o", "in"}},
    {"ListWithKey", {"-l", "-k", "abcd", "in"}},
    {"ListWithKeyFromTerminal", {"-l", "-k", "-", "in"}},
    {"ListWithUserData", {"-l", "-u", "x", "in"}},
    {"ListWithStdout", {"-l", "-stdout", "in"}},
    {"ListWithOutputName", {"-l", "in", "out"}},
    {"TestTwice", {"-v", "-verify", "in"}},
    {"TestWithoutName", {"-v"}},
    {"TestWithList", {"-v", "-l", "in"}},
    {"TestWithPack", {"-v", "-c", "in"}},
    {"TestWithUnpack", {"-d", "-v", "in"}},
    {"TestWithOverwrite", {"-v", "-o", "in"}},
    {"TestWithUserData", {"-v", "-u", "x", "in"}},
    {"TestWithStdout", {"-v", "-stdout", "in"}},
    {"TestWithStdinAndName", {"-v", "-stdin", "in"}},
    {"TestWithOutputName", {"-v", "in", "out"}},
    {"TestWithFormat", {"-v", "-text", "in"}},
    {"ListWithFormat", {"-l", "-text", "in"}},
    {"ListStdinWithName", {"-l", "-stdin", "in"}},
};

class OptionViolations : public Options, public testing::WithParamInterface<ViolationCase> {};

TEST_P(OptionViolations, GiveParametersWrong) {
  EXPECT_EQ(parse(Argv(GetParam().args)), KRVC_PARAMETERS_WRONG);
}

// caseName supplies the last part of each test name. GoogleTest needs these to be unique within
// the suite and free of spaces and punctuation, which limits what a row may use as its name.
INSTANTIATE_TEST_SUITE_P(Options, OptionViolations, testing::ValuesIn(kViolations),
                         caseName<ViolationCase>);

TEST_F(Options, HelpIsOnlyTheFirstArgument) {
  // Anything after a help request is not examined, not even a violation.
  EXPECT_EQ(parse({"-H"}), cli::kHelpShown);
  // Each of the arguments behind -help would make the command line fail without it: -x is unknown,
  // and -c with -d is a contradiction. The opposite order, a help request behind a name, is the
  // HelpNotFirst row above.
  EXPECT_EQ(parse({"-help", "-x", "-c", "-d"}), cli::kHelpShown);
  EXPECT_EQ(parse({"-h"}), cli::kHelpShown);
  EXPECT_EQ(parse({"h"}), KRVC_OK);  // a name, not a help request
}

// The accepted side of the limits: 256 and 32768 for the piece size, 256 characters of user data.
// The refused neighbours are rows of kViolations, so a limit that moves has to be changed in both
// places.
TEST_F(Options, BoundaryValuesAreAccepted) {
  EXPECT_EQ(parse({"-b256", "in"}), KRVC_OK);
  EXPECT_EQ(setup().pieceSize, 256);
  EXPECT_EQ(parse({"-B32768", "-ts4", "in"}), KRVC_OK);
  EXPECT_EQ(setup().pieceSize, 32768);
  // Only text behind a number is ignored. Without a leading digit, as in -bytes, the option is
  // refused.
  EXPECT_EQ(parse({"-b300xyz", "in"}), KRVC_OK);  // text behind the number is ignored
  EXPECT_EQ(setup().pieceSize, 300);
  EXPECT_EQ(parse(Argv(std::vector<std::string>{"-u", repeated(256), "in"})), KRVC_OK);
}

struct TuningCase {
  const char* name;
  std::vector<std::string> args;
  // A plain function pointer, which the lambdas in the table convert to because they capture
  // nothing. They return int{...}, which does not compile if the field's type might not fit in an
  // int; the buffer sizes therefore go through static_cast.
  int (*field)(const settings::RunSettings&);
  int expected;
};

// Tuning switches may be repeated and the last one counts, unlike -b, where a second one is a
// violation. WorkersAllCpus uses this: the 3 is set first, so the expected 0 must come from -tj0
// and cannot be a leftover default. The work factor of 250 would turn into -6 if it passed through
// a signed 8-bit value.
const std::vector<TuningCase> kTunings = {
    {"WorkFactorKeepsFullValue",
     {"-tw250"},
     [](const auto& s) { return int{s.bzipWorkFactor}; },
     250},
    {"UpperCaseSwitch", {"-TB3"}, [](const auto& s) { return int{s.bzipBlockSize}; }, 3},
    {"LastOneWins", {"-tb3", "-tb5"}, [](const auto& s) { return int{s.bzipBlockSize}; }, 5},
    {"TrailingTextIgnored", {"-tv4abc"}, [](const auto& s) { return int{s.bzipVerbosity}; }, 4},
    {"LoopTraceTwo", {"-tc2"}, [](const auto& s) { return int{s.loopTrace}; }, 2},
    {"TraceLevel", {"-ta2"}, [](const auto& s) { return int{s.traceLevel}; }, 2},
    {"PrintNames", {"-tp1"}, [](const auto& s) { return int{s.printNames}; }, 1},
    {"KeyTrace", {"-tk1"}, [](const auto& s) { return int{s.keyTrace}; }, 1},
    {"WorkersAllCpus", {"-tj3", "-tj0"}, [](const auto& s) { return int{s.workerCount}; }, 0},
    {"WorkersNone", {"-tj1"}, [](const auto& s) { return int{s.workerCount}; }, 1},
    {"WorkersMost", {"-TJ64"}, [](const auto& s) { return int{s.workerCount}; }, 64},
    {"SizeSetUpperCase",
     {"-TS1"},
     [](const auto& s) { return static_cast<int>(s.recordBufferSize); },
     256},
    {"SizeSetTwo",
     {"-ts2"},
     [](const auto& s) { return static_cast<int>(s.cryptBufferSize); },
     18432},
};

class OptionTunings : public Options, public testing::WithParamInterface<TuningCase> {};

TEST_P(OptionTunings, SetTheirField) {
  std::vector<std::string> args = GetParam().args;
  // The rows hold only switches, and a run needs a name here, so one is added to a copy of the
  // row.
  args.emplace_back("in");
  ASSERT_EQ(parse(Argv(args)), KRVC_OK);
  EXPECT_EQ(GetParam().field(setup().settings), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTunings, testing::ValuesIn(kTunings), caseName<TuningCase>);

TEST_F(Options, DummySwitchChangesNothing) {
  ASSERT_EQ(parse({"-td1", "in"}), KRVC_OK);
  // Every field, compared one by one (the record has padding).
  const auto fields = [](const settings::RunSettings& s) {
    return std::make_tuple(s.blockBufferSize, s.packedBufferSize, s.cryptBufferSize,
                           s.recordBufferSize, s.printNames, s.loopTrace, s.traceLevel, s.keyTrace,
                           s.bzipBlockSize, s.bzipVerbosity, s.bzipWorkFactor, s.useStdin,
                           s.useStdout);
  };
  EXPECT_EQ(fields(setup().settings), fields(settings::RunSettings{}));
}

// The first parse moves the block size and the buffers away from their defaults. The second must
// bring back 9, 1024000 and 2028 although it writes into the same command.
TEST_F(Options, EveryParseStartsFromTheDefaults) {
  ASSERT_EQ(parse({"-tb3", "-ts1", "in"}), KRVC_OK);
  ASSERT_EQ(parse({"in"}), KRVC_OK);
  EXPECT_EQ(setup().settings.bzipBlockSize, 9);
  EXPECT_EQ(setup().settings.blockBufferSize, 1024000U);
  EXPECT_EQ(setup().pieceSize, 2028);
}

// Without -c or -d the direction stays KRVC_DECIDE, so the choice is left open by the parser. The
// third row also shows that an option may follow the name.
TEST_F(Options, DirectionAndOverwrite) {
  struct Case {
    std::vector<std::string> args;
    int direction;
    bool overwrite;
  };
  const std::vector<Case> cases = {
      {{"in"}, KRVC_DECIDE, false},
      {{"-c", "in"}, KRVC_PACK, false},
      {{"-Compress", "in", "-o"}, KRVC_PACK, true},
      {{"-DECOMPRESS", "-Overwrite", "in"}, KRVC_UNPACK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ASSERT_EQ(parse(Argv(c.args)), KRVC_OK);
    EXPECT_EQ(command.options.direction, c.direction);
    EXPECT_EQ(command.options.overwrite != 0, c.overwrite);
  }
}

struct NameCase {
  const char* name;
  std::vector<std::string> args;
  const char* input;
  const char* output;
};

// Empty arguments are skipped without using up a place, so in, "", out still gives two names. A
// stream takes the place of its name as _stdin_ or _stdout_, which makes the single name given
// with -stdin the output. An empty string behind -k belongs to the key and is not looked at as a
// name.
const std::vector<NameCase> kNames = {
    {"NoName", {"-c"}, "", ""},
    {"InputOnly", {"in"}, "in", ""},
    {"InputAndOutput", {"in", "out"}, "in", "out"},
    {"EmptyArgumentFillsNoPlace", {"in", "", "out"}, "in", "out"},
    {"LeadingEmptyArgument", {"", "in"}, "in", ""},
    {"StdoutTakesTheName", {"-stdout", "in"}, "in", "_stdout_"},
    {"StdinNameIsTheOutput", {"-stdin", "out", "-c"}, "_stdin_", "out"},
    {"BothStreams", {"-STDIN", "-d", "-Stdout"}, "_stdin_", "_stdout_"},
    {"EmptyKeyIsNotAName", {"-k", "", "in"}, "in", ""},
};

class OptionNames : public Options, public testing::WithParamInterface<NameCase> {};

TEST_P(OptionNames, ResolveToTheNamesOfTheRun) {
  ASSERT_EQ(parse(Argv(GetParam().args)), KRVC_OK);
  EXPECT_STREQ(command.inputName.data(), GetParam().input);
  EXPECT_STREQ(command.outputName.data(), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionNames, testing::ValuesIn(kNames), caseName<NameCase>);

TEST_F(Options, OverlongNameStaysTooLongWithoutOverflow) {
  const std::string longName = repeated(1000, 'n');
  // The parse itself succeeds, as the length is not judged here. The second name is one character
  // over the limit and must arrive whole: cut to 255 characters it would pass as the valid name of
  // a different file.
  ASSERT_EQ(parse(Argv({longName, repeated(256, 'o')})), KRVC_OK);
  // Cut to the buffer, but still longer than the 255 characters a run accepts.
  EXPECT_EQ(std::string(command.inputName.data()), longName.substr(0, 259));
  EXPECT_EQ(std::strlen(command.outputName.data()), 256U);
}

TEST_F(Options, PieceSizeFitsTheBlockBuffer) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t pieceSize;
  };
  // A piece size that is not smaller than the block buffer is replaced by half of that buffer less
  // 16; a smaller one is kept. With -ts1 the buffer is 1024, so the default 2028 becomes 496 and
  // so does 1024, while 1023 stays. With the default buffer of 1024000 even the largest value,
  // 32768, is kept.
  const std::vector<Case> cases = {
      {{"in"}, 2028},
      {{"-ts1", "in"}, 496},              // 1024 / 2 - 16
      {{"-ts2", "-b32768", "in"}, 5104},  // 10240 / 2 - 16
      {{"-ts1", "-b1024", "in"}, 496},    // equal to the block size is too large
      {{"-ts1", "-b1023", "in"}, 1023},
      {{"-b32768", "in"}, 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(parse(Argv(c.args)), KRVC_OK);
    EXPECT_EQ(setup().pieceSize, c.pieceSize);
  }
}

struct TagCase {
  const char* name;
  std::vector<std::string> args;
  std::string tag;  // the whole block up to its zero byte
};

// The second letter is C without a key and B with one, even an empty one. The fourth is the format
// letter, or a space if no format was given; -textbin and -rec share R. User data starts at the
// fifth character wherever -u stood among the arguments, so the longest tag has 4 + 256 = 260
// characters before its zero byte.
const std::vector<TagCase> kTags = {
    {"CompressedOnly", {"in"}, "RCW "},
    {"KeyMeansBoth", {"-k", "secret", "in"}, "RBW "},
    {"EmptyKeyStillAKey", {"-k", "", "in"}, "RBW "},
    {"Text", {"-text", "in"}, "RCWT"},
    {"TextDe", {"-textde", "in"}, "RCWD"},
    {"TextDeDos", {"-textdedos", "in"}, "RCWO"},
    {"TextDos", {"-TextDos", "in"}, "RCWM"},
    {"TextBin", {"-textbin", "in"}, "RCWR"},
    {"Rec", {"-rec", "in"}, "RCWR"},
    {"Bin", {"-BIN", "in"}, "RCWB"},
    {"UserDataFollowsTheLetters", {"-u", "hello", "-k", "k1", "-bin", "in"}, "RBWBhello"},
    {"LongestUserData", {"-u", repeated(256, 'u'), "in"}, "RCW " + repeated(256, 'u')},
};

class OptionTags : public Options, public testing::WithParamInterface<TagCase> {};

TEST_P(OptionTags, BuildTheFormatTagBlock) {
  ASSERT_EQ(parse(Argv(GetParam().args)), KRVC_OK);
  EXPECT_EQ(std::string(setup().tagBlock.data()), GetParam().tag);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTags, testing::ValuesIn(kTags), caseName<TagCase>);

TEST_F(Options, KeyIsCopiedAndWipedFromArgv) {
  Argv args{"-tp1", "-k", "secret", "-c", "in"};
  ASSERT_EQ(parse(args), KRVC_OK);
  EXPECT_TRUE(command.hasKey);
  EXPECT_STREQ(command.key.data(), "secret");
  // Counted with the program name at 0: -tp1 is 1, -k is 2 and the key is 3.
  EXPECT_EQ(command.keyIndex, 3);
  // The key is overwritten in place with zero bytes, so the string keeps its six characters and
  // the argument count does not change.
  EXPECT_EQ(args.texts[3], std::string(6, '\0'));
  EXPECT_EQ(args.texts[4], "-c");  // only the key is touched
  EXPECT_EQ(args.texts[5], "in");

  cli_test::MessageCapture capture;
  cli::echoCommandLine(args.argc(), args.argv(), command);
  // The mask is four stars for a key of six characters, so it does not give away the length. The
  // echo has to go by the parsed command, because the argument itself is already blank by now.
  EXPECT_EQ(capture.text(), "krvc -tp1 -k **** -c in \n");
}

// The unknown -x comes after the key, so the parse fails when the key has already been read. The
// early return must not leave it standing in argv.
TEST_F(Options, KeyIsWipedEvenWhenTheCommandLineFails) {
  Argv args{"-k", "secret", "-x"};
  ASSERT_EQ(parse(args), KRVC_PARAMETERS_WRONG);
  EXPECT_EQ(args.texts[2], std::string(6, '\0'));
}

TEST_F(Options, OverlongKeyStaysTooLong) {
  // The header accepts at most 56 characters; the copy must not cut a longer key to a valid one.
  const std::string longKey = repeated(300, 'k');
  ASSERT_EQ(parse(Argv({"-k", longKey, "in"})), KRVC_OK);
  const std::string copy = command.key.data();
  // The exact length of the copy is left open. The key buffer may change its size as long as it
  // holds more than 56 characters, and what it holds must be the start of the key.
  EXPECT_GT(copy.size(), 56U);
  EXPECT_EQ(copy, longKey.substr(0, copy.size()));
}

TEST_F(Options, EchoWithoutKeyShowsEveryArgument) {
  Argv args{"-tp1", "in", "out"};
  ASSERT_EQ(parse(args), KRVC_OK);
  EXPECT_FALSE(command.hasKey);
  cli_test::MessageCapture capture;
  cli::echoCommandLine(args.argc(), args.argv(), command);
  EXPECT_EQ(capture.text(), "krvc -tp1 in out \n");
}

TEST_F(Options, TestTakesOneNameOrStandardInputAndAKey) {
  struct Case {
    std::vector<std::string> args;
    const char* input;
    bool hasKey;
    bool keyFromTerminal;
  };
  // Tuning switches and -b are allowed next to -v, and so is a key, which -l refuses. A key of "-"
  // sets hasKey as well as keyFromTerminal.
  const std::vector<Case> cases = {
      {{"-v", "in"}, "in", false, false},
      {{"in", "-VERIFY", "-ts1", "-tj2", "-tp1", "-b300"}, "in", false, false},
      {{"-v", "-stdin", "-k", "abcd"}, "_stdin_", true, false},
      {{"-k", "-", "in", "-v"}, "in", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(parse(Argv(c.args)), KRVC_OK);
    EXPECT_EQ(command.options.direction, KRVC_TEST);
    EXPECT_FALSE(command.list);
    EXPECT_TRUE(setup().settings.testOnly);
    EXPECT_STREQ(command.inputName.data(), c.input);
    EXPECT_STREQ(command.outputName.data(), "");
    EXPECT_EQ(command.hasKey, c.hasKey);
    EXPECT_EQ(command.keyFromTerminal, c.keyFromTerminal);
  }
  // Parsed into the same command as the -v cases, so this also shows that the test-only setting
  // does not stick.
  ASSERT_EQ(parse(Argv({"in", "out"})), KRVC_OK);
  EXPECT_FALSE(setup().settings.testOnly);
}

TEST_F(Options, ListTakesOneNameOrStandardInput) {
  struct Case {
    std::vector<std::string> args;
    const char* input;
  };
  const std::vector<Case> cases = {
      {{"-l", "in"}, "in"},
      {{"in", "-LIST", "-ts1", "-tp1", "-b300"}, "in"},  // tuning switches and -b may come along
      {{"-l", "-stdin"}, "_stdin_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(parse(Argv(c.args)), KRVC_OK);
    EXPECT_TRUE(command.list);
    EXPECT_STREQ(command.inputName.data(), c.input);
    EXPECT_STREQ(command.outputName.data(), "");
    EXPECT_FALSE(command.hasKey);
  }
}

// The text of the key is not known yet, so the buffer is empty, but hasKey is already set and the
// tag already says RBW. The echo prints the dash itself, since it is no secret and needs no mask.
TEST_F(Options, KeyFromTerminalIsMarkedAndEchoedAsItStands) {
  Argv args{"-tp1", "-k", "-", "-c", "in"};
  ASSERT_EQ(parse(args), KRVC_OK);
  EXPECT_TRUE(command.hasKey);
  EXPECT_TRUE(command.keyFromTerminal);
  EXPECT_STREQ(command.key.data(), "");
  EXPECT_EQ(std::string(setup().tagBlock.data()), "RBW ");
  cli_test::MessageCapture capture;
  cli::echoCommandLine(args.argc(), args.argv(), command);
  EXPECT_EQ(capture.text(), "krvc -tp1 -k - -c in \n");
}

TEST_F(Options, FailedParseNeitherRunsNorTouchesTheNameBuffers) {
  struct Case {
    std::vector<std::string> args;
    int expected;
  };
  // -tp1 comes first in the failing rows, so a switch that makes a run print has already been read
  // when the error is found.
  const std::vector<Case> cases = {
      {{"-tp1", "-x", "in"}, KRVC_PARAMETERS_WRONG},
      {{"-tp1", "-c", "-d", "in"}, KRVC_PARAMETERS_WRONG},
      {{"-H", "in"}, cli::kHelpShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Argv args(c.args);
    // Filled beforehand so that any write shows, even one that only empties the buffer.
    char inputName[cli::kNameCapacity] = "keep-in";
    char outputName[cli::kNameCapacity] = "keep-out";
    cli_test::MessageCapture capture;
    // Goes through parseOptions instead of the fixture's parse(), because only this call hands
    // back names through the caller's buffers and would go on to the run.
    EXPECT_EQ(cli::parseOptions(args.argc(), args.argv(), inputName, outputName), c.expected);
    EXPECT_STREQ(inputName, "keep-in");
    EXPECT_STREQ(outputName, "keep-out");
    EXPECT_EQ(capture.text(), "");  // no echo, no trace of a run
  }
}

}  // namespace
