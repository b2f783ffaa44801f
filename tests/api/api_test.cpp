// The C interface against the command line's own code path: the same job gives the same bytes
// and codes by stream and by file; listing, test mode, bad arguments, failing callbacks.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "api/api_support.h"

namespace apitest {
namespace {

// One job, as options of the library and as switches of the command line.
struct JobCase {
  const char* name;
  // A plain function pointer: the lambdas in the tables capture nothing and so convert to it.
  void (*set)(krvc_options& options);
  std::vector<std::string> switches;
};

// Each row states one job twice, once as option fields and once as switches, and the two must stay
// in step: a change on one side alone makes the comparisons fail. The order counts as well,
// because the file test goes on with the output of the last row.
const std::vector<JobCase>& packCases() {
  static const std::vector<JobCase> cases = {
      {"plain", [](krvc_options&) {}, {}},
      {"key", [](krvc_options& o) { o.key = "a secret key"; }, {"-k", "a secret key"}},
      {"binary with user data",
       [](krvc_options& o) {
         o.data_format = 'B';
         o.user_data = "batch 17";
       },
       {"-bin", "-u", "batch 17"}},
      {"size set 1, pieces of 300, two workers",
       [](krvc_options& o) {
         o.size_set = 1;
         o.piece_size = 300;
         o.workers = 2;
       },
       {"-ts1", "-b300", "-tj2"}},
      {"key, dos text, four workers, block size 1",
       [](krvc_options& o) {
         o.key = "0123456789abcdef";
         o.data_format = 'M';
         o.workers = 4;
         o.bzip_block_size = 1;
       },
       {"-k", "0123456789abcdef", "-textdos", "-tj4", "-tb1"}},
  };
  return cases;
}

// Takes args by value, so the extra switches are added to a copy and the caller's list stays as it
// is.
std::vector<std::string> withSwitches(std::vector<std::string> args,
                                      const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class Api : public ApiTest {};

// Packs each row's job through the library and through the command line's code path and compares
// the bytes, then unpacks the library's output back to the input. Rows with a key can be compared
// only because the fixture fixes the clock.
TEST_F(Api, StreamJobsWriteWhatTheCommandLineWrites) {
  const Bytes input = textLines(4000, 7);
  for (const JobCase& c : packCases()) {
    SCOPED_TRACE(c.name);
    krvc_options options = defaultOptions();
    c.set(options);
    // Set after the row's own settings, so every row packs whatever its function did.
    options.direction = KRVC_PACK;
    const StreamOutcome packed = apiStream(options, input);
    const StreamOutcome toolPacked =
        toolRun(withSwitches({"-c", "-stdin", "-stdout"}, c.switches), input);
    ASSERT_EQ(packed.rc, KRVC_OK);
    ASSERT_EQ(toolPacked.rc, 0);
    EXPECT_EQ(packed.output, toolPacked.output);

    // The key, sizes and workers of the row are kept for unpacking. User data and data format
    // describe a file being packed, so they go back to unset.
    options.direction = KRVC_UNPACK;
    options.user_data = nullptr;
    options.data_format = 0;
    const StreamOutcome unpacked = apiStream(options, packed.output);
    ASSERT_EQ(unpacked.rc, KRVC_OK);
    EXPECT_EQ(unpacked.output, input);
  }
}

// The two sides work in separate directories but with the same file names, so the names stored in
// the headers agree and the packed files can be compared byte for byte.
TEST_F(Api, FileJobsKeepTheCommandLinesNamesAndBytes) {
  const ScratchDir apiDir;
  const ScratchDir toolDir;
  const Bytes input = textLines(3000, 3);
  writeBytes(apiDir.file("data.txt"), input);
  writeBytes(toolDir.file("data.txt"), input);
  for (const JobCase& c : packCases()) {
    SCOPED_TRACE(c.name);
    krvc_options options = defaultOptions();
    c.set(options);
    options.direction = KRVC_PACK;
    // Every row writes the same data.pk, so from the second row on the output already exists. The
    // tool gets -o for the same reason.
    options.overwrite = 1;
    krvc_job* job = nullptr;
    ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
    std::array<char, 260> used{};
    EXPECT_EQ(krvc_job_run_files(job, apiDir.file("data.txt").c_str(),
                                 apiDir.file("data.pk").c_str(), used.data(), used.size()),
              KRVC_OK);
    krvc_job_destroy(job);
    EXPECT_STREQ(used.data(), apiDir.file("data.pk").c_str());
    ASSERT_EQ(toolRun(withSwitches({toolDir.file("data.txt"), toolDir.file("data.pk"), "-c", "-o"},
                                   c.switches))
                  .rc,
              0);
    EXPECT_EQ(readBytes(apiDir.file("data.pk")), readBytes(toolDir.file("data.pk")));
  }

  // Unpacking without an output name takes the stored name, beside nothing else.
  krvc_options options = defaultOptions();
  options.direction = KRVC_UNPACK;
  // The key of the last row in packCases, because data.pk now holds that row's output. A row added
  // at the end needs its key here.
  options.key = "0123456789abcdef";
  krvc_job* job = nullptr;
  ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  const ScratchDir outDir;
  const std::string packed = outDir.file("moved.pk");
  // The packed file is moved and renamed, so the name data.txt can come only from its header and
  // not from the name of the input.
  std::filesystem::copy_file(apiDir.file("data.pk"), packed);
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The stored name has no directory, so the output lands in the current one. The old directory is
  // put back right after the run, with no assertion between that could leave the test early.
  std::filesystem::current_path(outDir.path());
  std::array<char, 260> used{};
  const int rc = krvc_job_run_files(job, packed.c_str(), nullptr, used.data(), used.size());
  std::filesystem::current_path(cwd);
  krvc_job_destroy(job);
  // A code of its own, not KRVC_OK, tells the caller that the output name was taken from the
  // header.
  EXPECT_EQ(rc, KRVC_OK_NAME_FROM_HEADER);
  EXPECT_STREQ(used.data(), outDir.file("data.txt").c_str());
  EXPECT_EQ(readBytes(outDir.file("data.txt")), input);
  EXPECT_EQ(outDir.entries(), (std::vector<std::string>{"data.txt", "moved.pk"}));

  // An existing output stays without overwrite, as without -o.
  options = defaultOptions();
  options.direction = KRVC_PACK;
  ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  // data.pk is still there from the loop, and these options do not allow overwriting.
  EXPECT_EQ(krvc_job_run_files(job, apiDir.file("data.txt").c_str(), apiDir.file("data.pk").c_str(),
                               nullptr, 0),
            KRVC_OUTPUT_EXISTS);
  krvc_job_destroy(job);
}

// The numbers the command line's listing prints, by field name.
std::string listedField(const std::string& listing, const std::string& field) {
  const std::size_t at = listing.find(field + ": ");
  if (at == std::string::npos) return "";
  const std::size_t start = at + field.size() + 2;
  return listing.substr(start, listing.find('\n', start) - start);
}

// Compares the listing record with the text the tool prints for the same packed file, once by name
// and once by stream. The size set must be 2 in all three places: packing, the tool's listing and
// the library's options.
TEST_F(Api, ListingFillsTheRecordWithWhatTheCommandLinePrints) {
  const ScratchDir dir;
  const Bytes input = textLines(20000, 11);
  const StreamOutcome packed =
      toolRun({"-c", "-stdin", "-stdout", "-k", "list key", "-u", "note", "-ts2"}, input);
  ASSERT_EQ(packed.rc, 0);
  writeBytes(dir.file("in.pk"), packed.output);
  const StreamOutcome printed = toolRun({"-l", "-ts2", dir.file("in.pk")});
  ASSERT_EQ(printed.rc, 0);
  const std::string text(printed.output.begin(), printed.output.end());

  krvc_options options = defaultOptions();
  options.size_set = 2;
  krvc_job* job = nullptr;
  ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  krvc_listing fromFile{};
  fromFile.size = sizeof fromFile;
  // Copied before the first call, so it starts with the size already set and everything else zero.
  krvc_listing fromStream = fromFile;
  EXPECT_EQ(krvc_job_list_file(job, dir.file("in.pk").c_str(), &fromFile), KRVC_OK);
  MemoryStreams streams;
  streams.input = packed.output;
  EXPECT_EQ(krvc_job_list_stream(job, MemoryStreams::read, &streams, &fromStream), KRVC_OK);
  krvc_job_destroy(job);
  // Both records must pass the same checks, which shows that listing a stream loses nothing
  // compared with listing a file.
  for (const krvc_listing* listing : {&fromFile, &fromStream}) {
    EXPECT_STREQ(listing->name, "_stdin_");
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(listing->user_data), listing->user_data_length),
        "note");
    EXPECT_EQ(listing->mode, 'B');
    EXPECT_EQ(listing->type, 'R');
    EXPECT_EQ(listing->key_needed, 1);
    EXPECT_EQ(listing->version, 10004);
    EXPECT_EQ(std::to_string(listing->blocks), listedField(text, "blocks"));
    EXPECT_EQ(std::to_string(listing->pieces), listedField(text, "pieces"));
    EXPECT_EQ(std::to_string(listing->largest_block), listedField(text, "largest packed block"));
    EXPECT_EQ(std::to_string(listing->header_length), listedField(text, "header length"));
  }
  // With a single block the count and the largest size would be poor evidence, so the input must
  // be long enough for several.
  EXPECT_GT(fromFile.blocks, 1U);

  // A damaged data section gives unpacking's code, as the command line's listing does.
  Bytes cut = packed.output;
  // Shortens the data section by 100 bytes and leaves the header readable.
  cut.resize(cut.size() - 100);
  writeBytes(dir.file("cut.pk"), cut);
  const int toolCode = toolRun({"-l", "-ts2", dir.file("cut.pk")}).rc;
  // If the tool accepted the cut file, the comparison below could pass with two successes and
  // prove nothing.
  ASSERT_NE(toolCode, 0);
  ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  EXPECT_EQ(krvc_job_list_file(job, dir.file("cut.pk").c_str(), &fromFile), toolCode);
  krvc_job_destroy(job);
}

// Checks that KRVC_TEST accepts a sound file and finds damage by stream and by file with the
// tool's code, while no output appears in memory or on disk.
TEST_F(Api, TestModeChecksEverythingAndWritesNothing) {
  const Bytes input = textLines(5000, 5);
  const StreamOutcome packed = toolRun({"-c", "-stdin", "-stdout", "-k", "test key"}, input);
  ASSERT_EQ(packed.rc, 0);
  Bytes damaged = packed.output;
  // Flips one bit in the middle of the packed bytes; the length stays the same, so the damage must
  // be found in the content.
  damaged[damaged.size() / 2] ^= 0x40;
  const ScratchDir dir;
  writeBytes(dir.file("bad.pk"), damaged);
  const int toolCode = toolRun({"-v", "-k", "test key", dir.file("bad.pk")}).rc;
  ASSERT_NE(toolCode, 0);

  krvc_options options = defaultOptions();
  options.direction = KRVC_TEST;
  options.key = "test key";
  krvc_job* job = nullptr;
  ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  MemoryStreams good;
  good.input = packed.output;
  // A test job needs no write function, while a packing job without one is refused.
  EXPECT_EQ(krvc_job_run_stream(job, MemoryStreams::read, &good, nullptr, nullptr), KRVC_OK);
  MemoryStreams bad;
  bad.input = damaged;
  // A write function may be given, but it must not be called: bad.output has to stay empty.
  EXPECT_EQ(krvc_job_run_stream(job, MemoryStreams::read, &bad, MemoryStreams::write, &bad),
            toolCode);
  EXPECT_TRUE(bad.output.empty());
  EXPECT_EQ(krvc_job_run_files(job, dir.file("bad.pk").c_str(), nullptr, nullptr, 0), toolCode);
  // -v takes one name.
  EXPECT_EQ(
      krvc_job_run_files(job, dir.file("bad.pk").c_str(), dir.file("out").c_str(), nullptr, 0),
      KRVC_PARAMETERS_WRONG);
  krvc_job_destroy(job);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"bad.pk"});
}

struct BadOptions {
  const char* name;
  void (*set)(krvc_options& options);
  // Written as numbers to pin the values callers see: 5 for wrong parameters, 20 for a wrong key
  // length.
  int expected;
};

TEST_F(Api, BadOptionsGiveTheCommandLinesCodes) {
  // Where a limit is tested, the row lies just outside it: a piece size of 255 against the 256
  // accepted below, 65 workers against 64, a key of 3 characters against 4. Each row changes one
  // thing in otherwise valid options, so the code can be traced to that field.
  static const std::vector<BadOptions> cases = {
      {"size unset", [](krvc_options& o) { o.size = 0; }, 5},
      {"direction 4 (list is a function of its own)", [](krvc_options& o) { o.direction = 4; }, 5},
      {"direction 0", [](krvc_options& o) { o.direction = 0; }, 5},
      {"piece size 255", [](krvc_options& o) { o.piece_size = 255; }, 5},
      {"piece size 32769", [](krvc_options& o) { o.piece_size = 32769; }, 5},
      {"format 'X'", [](krvc_options& o) { o.data_format = 'X'; }, 5},
      {"format 't'", [](krvc_options& o) { o.data_format = 't'; }, 5},
      {"size set 0", [](krvc_options& o) { o.size_set = 0; }, 5},
      {"size set 5", [](krvc_options& o) { o.size_set = 5; }, 5},
      {"workers 65", [](krvc_options& o) { o.workers = 65; }, 5},
      {"workers -1", [](krvc_options& o) { o.workers = -1; }, 5},
      {"bzip block size 0", [](krvc_options& o) { o.bzip_block_size = 0; }, 5},
      {"bzip block size 10", [](krvc_options& o) { o.bzip_block_size = 10; }, 5},
      {"work factor 251", [](krvc_options& o) { o.bzip_work_factor = 251; }, 5},
      {"print names 2", [](krvc_options& o) { o.print_names = 2; }, 5},
      {"trace level 3", [](krvc_options& o) { o.trace_level = 3; }, 5},
      {"loop trace 3", [](krvc_options& o) { o.loop_trace = 3; }, 5},
      {"key trace 2", [](krvc_options& o) { o.key_trace = 2; }, 5},
      {"verbosity 5", [](krvc_options& o) { o.bzip_verbosity = 5; }, 5},
      {"empty user data", [](krvc_options& o) { o.user_data = ""; }, 5},
      {"user data of 257",
       [](krvc_options& o) {
         // Static because the options keep only the pointer: a local string would be gone when the
         // lambda returns, before krvc_job_create reads it.
         static const std::string tooLong(257, 'u');
         o.user_data = tooLong.c_str();
       },
       5},
      {"key and key callback",
       [](krvc_options& o) {
         o.key = "good key";
         // Giving both a key and a way to ask for one is refused at creation, so this function's
         // answer does not matter.
         o.ask_key = [](void*, char*, size_t, int) { return 0; };
       },
       5},
      {"key of 3", [](krvc_options& o) { o.key = "abc"; }, 20},
      {"empty key", [](krvc_options& o) { o.key = ""; }, 20},
      {"key of 57",
       [](krvc_options& o) { o.key = "123456789012345678901234567890123456789012345678901234567"; },
       20},
  };
  for (const BadOptions& c : cases) {
    SCOPED_TRACE(c.name);
    krvc_options options = defaultOptions();
    c.set(options);
    auto* job = reinterpret_cast<krvc_job*>(&options);  // must come back null
    EXPECT_EQ(krvc_job_create(&options, &job), c.expected);
    EXPECT_EQ(job, nullptr);
  }
  // The edges themselves are accepted.
  krvc_options edges = defaultOptions();
  edges.piece_size = 256;
  edges.key = "abcd";
  edges.workers = 64;
  edges.bzip_work_factor = 0;
  edges.user_data = "u";
  krvc_job* job = nullptr;
  EXPECT_EQ(krvc_job_create(&edges, &job), KRVC_OK);
  krvc_job_destroy(job);
}

// Goes through the pointers and functions each call requires. Creation, runs, listings and the
// init function all answer 5, and a refused record must keep its contents.
TEST_F(Api, NullPointersAndMissingFunctionsGiveFive) {
  krvc_options options = defaultOptions();
  krvc_job* job = nullptr;
  EXPECT_EQ(krvc_job_create(nullptr, &job), 5);
  EXPECT_EQ(krvc_job_create(&options, nullptr), 5);
  options.direction = KRVC_PACK;
  ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  MemoryStreams streams;
  krvc_listing listing{};
  listing.size = sizeof listing;
  EXPECT_EQ(
      krvc_job_run_stream(nullptr, MemoryStreams::read, &streams, MemoryStreams::write, &streams),
      5);
  EXPECT_EQ(krvc_job_run_stream(job, nullptr, &streams, MemoryStreams::write, &streams), 5);
  // The job packs, so its output needs somewhere to go.
  EXPECT_EQ(krvc_job_run_stream(job, MemoryStreams::read, &streams, nullptr, &streams), 5);
  // No file called "in" is needed for these calls: the arguments are refused before a file is
  // opened.
  EXPECT_EQ(krvc_job_run_files(nullptr, "in", "out", nullptr, 0), 5);
  EXPECT_EQ(krvc_job_run_files(job, nullptr, "out", nullptr, 0), 5);
  EXPECT_EQ(krvc_job_list_stream(job, nullptr, &streams, &listing), 5);
  EXPECT_EQ(krvc_job_list_stream(job, MemoryStreams::read, &streams, nullptr), 5);
  EXPECT_EQ(krvc_job_list_file(job, nullptr, &listing), 5);
  EXPECT_EQ(krvc_job_list_file(nullptr, "in", &listing), 5);
  // A record sized for less than the first version's fields is refused before anything is
  // written.
  krvc_listing small = listing;
  // One byte short of the last field of the first version. The 77 below shows that the refusal
  // came before any write to the record.
  small.size = offsetof(krvc_listing, largest_block) + sizeof small.largest_block - 1;
  small.blocks = 77;
  EXPECT_EQ(krvc_job_list_file(job, "in", &small), 5);
  EXPECT_EQ(small.blocks, 77U);
  EXPECT_EQ(krvc_options_init(nullptr, sizeof options), 5);
  // A copy with marker values, so that a refused init can be seen to leave both size and direction
  // alone.
  krvc_options untouched = options;
  untouched.size = 3;
  untouched.direction = 77;
  EXPECT_EQ(krvc_options_init(&untouched, offsetof(krvc_options, ask_key_user) + sizeof(void*) - 1),
            5);
  EXPECT_EQ(untouched.size, 3U);
  EXPECT_EQ(untouched.direction, 77);
  // An empty name is a wrong file name, as an empty argument is.
  EXPECT_EQ(krvc_job_run_files(job, "", "out", nullptr, 0), 23);
  krvc_job_destroy(job);
  // Destroying a null job is allowed and does nothing.
  krvc_job_destroy(nullptr);

  // Without a direction a stream cannot be decided, as -stdin needs -c or -d.
  ASSERT_EQ(krvc_job_create(&(options = defaultOptions()), &job), KRVC_OK);
  streams.input = bytesOf("text\n");
  EXPECT_EQ(krvc_job_run_stream(job, MemoryStreams::read, &streams, MemoryStreams::write, &streams),
            25);
  krvc_job_destroy(job);
}

// For one and four workers and both directions, one job fails at reading, fails at writing and
// then has to succeed. A second job is destroyed straight after a failure. The thread count must
// return to its starting value each time.
TEST_F(Api, FailingCallbacksGiveSevenAndEightAndLeaveNoThread) {
  const Bytes input = textLines(60000, 13);
  const StreamOutcome packed = toolRun({"-c", "-stdin", "-stdout", "-ts2"}, input);
  ASSERT_EQ(packed.rc, 0);
  // Taken before the first library job, so every thread above this number belongs to a job.
  const int threadsBefore = threadCount();
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    for (const int direction : {KRVC_PACK, KRVC_UNPACK}) {
      SCOPED_TRACE(direction);
      krvc_options options = defaultOptions();
      options.direction = direction;
      options.workers = workers;
      options.size_set = 2;
      krvc_job* job = nullptr;
      ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
      const Bytes& source = direction == KRVC_PACK ? input : packed.output;
      MemoryStreams failingRead;
      failingRead.input = source;
      // The callback delivers half of the source and then returns -1, so the job is already under
      // way when the error comes.
      failingRead.failReadAt = source.size() / 2;
      EXPECT_EQ(krvc_job_run_stream(job, MemoryStreams::read, &failingRead, MemoryStreams::write,
                                    &failingRead),
                KRVC_READ_ERROR);
      MemoryStreams failingWrite;
      failingWrite.input = source;
      // The first write succeeds and the second fails, so the error arrives after output has
      // begun.
      failingWrite.failWriteAt = 2;
      EXPECT_EQ(krvc_job_run_stream(job, MemoryStreams::read, &failingWrite, MemoryStreams::write,
                                    &failingWrite),
                KRVC_WRITE_ERROR);
      // The same job runs again and succeeds.
      MemoryStreams again;
      again.input = source;
      EXPECT_EQ(krvc_job_run_stream(job, MemoryStreams::read, &again, MemoryStreams::write, &again),
                KRVC_OK);
      // The packed bytes came from a tool run without a worker switch, so this also shows that the
      // number of workers does not change the output.
      EXPECT_EQ(again.output, direction == KRVC_PACK ? packed.output : input);
      krvc_job_destroy(job);
      EXPECT_TRUE(threadsSettleAt(threadsBefore));

      // Destroyed right after a run that failed halfway, with blocks still in its workers'
      // slots: the address sanitizer's leak check sees whatever it kept.
      ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
      // No successful run follows this failure, so destroying the job has to deal with whatever
      // the broken run left.
      MemoryStreams halfway;
      halfway.input = source;
      halfway.failWriteAt = 3;
      EXPECT_EQ(
          krvc_job_run_stream(job, MemoryStreams::read, &halfway, MemoryStreams::write, &halfway),
          KRVC_WRITE_ERROR);
      krvc_job_destroy(job);
      EXPECT_TRUE(threadsSettleAt(threadsBefore));
    }
  }
}

// Unpacks a damaged file to a named output with one and with three workers. The library must give
// the tool's code, and the directory must hold only the packed file afterwards.
TEST_F(Api, AFailedFileJobLeavesNoOutputAndNoTemporaryFile) {
  const ScratchDir dir;
  const Bytes input = textLines(30000, 2);
  const StreamOutcome packed = toolRun({"-c", "-stdin", "-stdout", "-k", "file key"}, input);
  Bytes damaged = packed.output;
  // One bit near the end is changed, so most of the file is still intact when the job reads it.
  damaged[damaged.size() - 200] ^= 0x01;
  writeBytes(dir.file("bad.pk"), damaged);
  for (const int workers : {1, 3}) {
    krvc_options options = defaultOptions();
    options.direction = KRVC_UNPACK;
    options.key = "file key";
    options.workers = workers;
    krvc_job* job = nullptr;
    ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
    const int rc = krvc_job_run_files(job, dir.file("bad.pk").c_str(), dir.file("out.txt").c_str(),
                                      nullptr, 0);
    krvc_job_destroy(job);
    EXPECT_NE(rc, KRVC_OK);
    // The tool runs in the same directory after the library. If the library had left out.txt
    // behind, the tool would meet an existing output. The check below covers what either run
    // leaves.
    EXPECT_EQ(rc, toolRun({"-d", "-k", "file key", "-tj" + std::to_string(workers),
                           dir.file("bad.pk"), dir.file("out.txt")})
                      .rc);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"bad.pk"});
  }
}

// Collects what the callbacks of several tests report. The value -1 in totalKnown and packing
// means that the callback has not been called, which keeps it apart from a reported 0.
struct Collected {
  std::string messages;
  std::vector<std::uint64_t> done;
  int totalKnown = -1;
  int asked = 0;
  int packing = -1;
};

// Runs the same traced job through the tool and the library. The text given to the callback must
// equal the tool's messages, and nothing may reach the message stream.
TEST_F(Api, TracesGoToTheMessageCallbackAndNowhereElse) {
  const Bytes input = textLines(300, 1);
  Collected collected;
  krvc_options options = defaultOptions();
  options.direction = KRVC_PACK;
  // These two levels and the key must match the switches -ta1, -tc1 and -k of the tool run, or the
  // texts differ.
  options.trace_level = 1;
  options.loop_trace = 1;
  options.key = "trace key";
  options.message = [](void* user, const char* text, size_t length) {
    static_cast<Collected*>(user)->messages.append(text, length);
  };
  options.message_user = &collected;
  std::string toolMessages;
  {
    // Lives in a block of its own, so the tool's capture has ended before the one that watches the
    // library begins. The text is copied out first.
    const testsupport::MessageCapture capture;
    ASSERT_EQ(toolRun({"-c", "-stdin", "-stdout", "-ta1", "-tc1", "-k", "trace key"}, input).rc, 0);
    toolMessages = capture.text();
  }
  const testsupport::MessageCapture capture;
  EXPECT_EQ(apiStream(options, input).rc, KRVC_OK);
  // Guards the comparison that follows: two empty texts would be equal too.
  EXPECT_FALSE(toolMessages.empty());
  EXPECT_EQ(collected.messages, toolMessages);
  // Without a callback the traces are dropped.
  options.message = nullptr;
  EXPECT_EQ(apiStream(options, input).rc, KRVC_OK);
  // This capture covers both library runs, with and without the callback.
  EXPECT_EQ(capture.text(), "");
}

// Even with a terminal for messages and a clock that runs, a job without callbacks draws no
// progress line and writes nothing: the line is the tool's.
TEST_F(Api, NothingIsWrittenOnATerminalWithoutCallbacks) {
  // A clock that moves 50 ms at every reading: the line would be due after 20 readings.
  static std::int64_t clockMillis = 0;
  // The clock and terminal functions are changed in the process-wide record; the fixture's
  // TearDown puts the defaults back.
  platform::Platform& os = platform::current();
  os.now = [](std::int32_t* seconds, std::int32_t* millis) {
    // The 20th reading brings this to 1000, which is returned as 1 second and 0 milliseconds.
    clockMillis += 50;
    *seconds = static_cast<std::int32_t>(clockMillis / 1000);
    *millis = static_cast<std::int32_t>(clockMillis % 1000);
  };
  const testsupport::MessageCapture capture;
  // Only the capture's own file counts as a terminal, so a progress line would be drawn exactly
  // where the test looks for it.
  os.isTerminal = [](std::FILE* stream) { return stream == testsupport::MessageCapture::file(); };
  krvc_options options = defaultOptions();
  options.direction = KRVC_PACK;
  options.workers = 1;
  const StreamOutcome packed = apiStream(options, textLines(40000, 19));
  EXPECT_EQ(packed.rc, KRVC_OK);
  EXPECT_EQ(capture.text(), "");
}

// Packs a file with a progress callback and checks the reported numbers, then packs the same input
// with the loop trace on, where no report may come.
TEST_F(Api, ProgressReportsTheBytesDoneUnlessATraceIsOn) {
  const ScratchDir dir;
  const Bytes input = textLines(40000, 17);
  writeBytes(dir.file("big.txt"), input);
  Collected collected;
  krvc_options options = defaultOptions();
  options.direction = KRVC_PACK;
  options.progress = [](void* user, uint64_t done, uint64_t total, int totalKnown) {
    auto* c = static_cast<Collected*>(user);
    c->done.push_back(done);
    // Becomes 1 only if the total is marked as known and is above zero, so one check covers both.
    // It keeps the answer of the last call.
    c->totalKnown = totalKnown != 0 && total > 0 ? 1 : 0;
  };
  options.progress_user = &collected;
  krvc_job* job = nullptr;
  ASSERT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  EXPECT_EQ(
      krvc_job_run_files(job, dir.file("big.txt").c_str(), dir.file("big.pk").c_str(), nullptr, 0),
      KRVC_OK);
  krvc_job_destroy(job);
  // A single report could not show progress, and an empty list would pass the order check and make
  // back() invalid.
  ASSERT_GE(collected.done.size(), 2U);
  EXPECT_TRUE(std::is_sorted(collected.done.begin(), collected.done.end()));
  // The count is in input bytes, so it may not go beyond the size of the unpacked file.
  EXPECT_LE(collected.done.back(), input.size());
  EXPECT_EQ(collected.totalKnown, 1);

  // Assigning clears the contents but keeps the object's address, so progress_user still points to
  // it.
  collected = Collected{};
  options.loop_trace = 1;
  EXPECT_EQ(apiStream(options, input).rc, KRVC_OK);
  EXPECT_TRUE(collected.done.empty());
}

// Counts how often the key callback runs: once for packing, once for unpacking a keyed file, not
// at all for a file without a key. Its own error code must end the job.
TEST_F(Api, TheKeyCallbackIsAskedOnlyWhenAKeyIsNeeded) {
  const Bytes input = textLines(500, 9);
  krvc_options options = defaultOptions();
  options.direction = KRVC_PACK;
  Collected collected;
  options.ask_key_user = &collected;
  options.ask_key = [](void* user, char* key, size_t capacity, int packing) {
    auto* c = static_cast<Collected*>(user);
    ++c->asked;
    c->packing = packing;
    // snprintf keeps within the given capacity and always ends the key with a zero. The 0 returned
    // after it tells the library to go on with that key.
    std::snprintf(key, capacity, "%s", "asked key");
    return 0;
  };
  const StreamOutcome packed = apiStream(options, input);
  ASSERT_EQ(packed.rc, KRVC_OK);
  EXPECT_EQ(collected.asked, 1);
  EXPECT_EQ(collected.packing, 1);
  // A key obtained by asking must have the same effect as one given with -k, down to the bytes,
  // which the fixed clock makes comparable.
  EXPECT_EQ(packed.output, toolRun({"-c", "-stdin", "-stdout", "-k", "asked key"}, input).output);

  collected = Collected{};
  options.direction = KRVC_UNPACK;
  EXPECT_EQ(apiStream(options, packed.output).output, input);
  EXPECT_EQ(collected.asked, 1);
  EXPECT_EQ(collected.packing, 0);

  // A file packed without a key is unpacked without asking.
  collected = Collected{};
  // The packed input comes from the tool without -k, and rc shows that the job succeeded without a
  // key.
  EXPECT_EQ(apiStream(options, toolRun({"-c", "-stdin", "-stdout"}, input).output).rc, KRVC_OK);
  EXPECT_EQ(collected.asked, 0);

  // The callback's refusal ends the job with its code.
  options.ask_key = [](void*, char*, size_t, int) { return static_cast<int>(KRVC_KEY_MISSING); };
  EXPECT_EQ(apiStream(options, packed.output).rc, KRVC_KEY_MISSING);
}

// The result texts are compared word for word, so their spelling is fixed by this test. Codes
// without a text give null rather than an empty string: a success code, the unused 29 and the far
// too large 1000.
TEST_F(Api, VersionAndMessages) {
  EXPECT_EQ(krvc_version(), KRVC_VERSION_NUMBER);
  EXPECT_STREQ(krvc_version_string(), KRVC_VERSION_STRING);
  EXPECT_STREQ(krvc_result_message(KRVC_KEY_LENGTH_WRONG), "Key is too short or too long");
  EXPECT_STREQ(krvc_result_message(KRVC_BZ_MEM_ERROR), "Error occured while memory-allocation");
  EXPECT_EQ(krvc_result_message(KRVC_OK_NAME_FROM_HEADER), nullptr);
  EXPECT_EQ(krvc_result_message(29), nullptr);
  EXPECT_EQ(krvc_result_message(1000), nullptr);
}

}  // namespace
}  // namespace apitest
