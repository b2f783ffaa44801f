// The later additions to the C interface: the run and the listing between any two ends, the
// key checked where the run needs it, the names left to the caller, the temporary file's
// events, the listing's further fields, and records of the first version's size.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_support.h"
#include "job/packed_file_builder.h"

namespace apitest {
namespace {

// Adds nothing to ApiTest; it only gives these tests a group name of their own while keeping the
// fixed clock and the restored platform record.
class ApiAdditions : public ApiTest {};

// The first version's records end at these fields.
constexpr std::size_t kFirstOptionsSize = offsetof(krvc_options, ask_key_user) + sizeof(void*);
// Offset plus the size of the last old field, not sizeof: sizeof would take in the fields that
// follow and any padding at the end.
constexpr std::size_t kFirstListingSize =
    offsetof(krvc_listing, largest_block) + sizeof(std::uint32_t);

// Uses EXPECT because a function that returns a value cannot hold a fatal ASSERT. If creation
// fails, the test is marked failed but goes on with whatever pointer came back. The caller owns
// the job and must destroy it.
krvc_job* createJob(const krvc_options& options) {
  krvc_job* job = nullptr;
  EXPECT_EQ(krvc_job_create(&options, &job), KRVC_OK);
  return job;
}

// `input` packed with the defaults.
Bytes packedBytes(const Bytes& input) {
  krvc_options options = defaultOptions();
  options.direction = KRVC_PACK;
  const StreamOutcome packed = apiStream(options, input);
  EXPECT_EQ(packed.rc, KRVC_OK);
  return packed.output;
}

// Resolves links and relative parts in the path so that it can be compared with the full names the
// library reports. The weak form also accepts a path whose last part does not exist.
std::string fullPath(const std::string& path) {
  return std::filesystem::weakly_canonical(path).string();
}

// Runs all four pairings of named file and stream through krvc_job_run with one packing job, then
// lists and unpacks each result with a second job. Both jobs are reused for every case, so the
// test also shows that one run leaves nothing behind that upsets the next.
TEST_F(ApiAdditions, RunJoinsAFileOrAStreamOnEitherSide) {
  const ScratchDir dir;
  const Bytes input = textLines(3000, 7);
  writeBytes(dir.file("in.txt"), input);
  krvc_options options = defaultOptions();
  options.direction = KRVC_PACK;
  krvc_job* packer = createJob(options);
  // Changing the options after the packer was created must not affect it: the loop below still
  // packs with the first job and unpacks with the second.
  options.direction = KRVC_UNPACK;
  krvc_job* unpacker = createJob(options);

  struct Case {
    const char* name;
    bool fromFile;
    bool toFile;
    // The name the packed header must carry. A stream has no file name, so "_stdin_" stands in its
    // place.
    const char* storedName;
  };
  const std::vector<Case> cases = {
      {"file to file", true, true, "in.txt"},
      {"stream to file", false, true, "_stdin_"},
      {"file to stream", true, false, "in.txt"},
      {"stream to stream", false, false, "_stdin_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrite is not set, so an out.pk left by an earlier case would make the next file output
    // be refused.
    std::filesystem::remove(dir.file("out.pk"));
    MemoryStreams streams;
    streams.input = input;
    // Only the first character is '?', the rest are zero. If the run left the buffer alone it
    // would read "?", so the "" expected for a stream proves that the run wrote an empty name.
    std::array<char, 260> usedInput{'?'};
    std::array<char, 260> usedOutput{'?'};
    const std::string in = dir.file("in.txt");
    const std::string out = dir.file("out.pk");
    // Each side gets either a name or a function and null for the other. The same MemoryStreams
    // object is the user pointer on both sides, and is used only where a function is given.
    ASSERT_EQ(krvc_job_run(packer, c.fromFile ? in.c_str() : nullptr,
                           c.fromFile ? nullptr : MemoryStreams::read, &streams,
                           c.toFile ? out.c_str() : nullptr,
                           c.toFile ? nullptr : MemoryStreams::write, &streams, usedInput.data(),
                           usedInput.size(), usedOutput.data(), usedOutput.size()),
              KRVC_OK);
    EXPECT_EQ(std::string(usedInput.data()), c.fromFile ? fullPath(in) : "");
    EXPECT_EQ(std::string(usedOutput.data()), c.toFile ? fullPath(out) : "");
    const Bytes packed = c.toFile ? readBytes(out) : streams.output;
    // With a file output nothing may reach the memory stream, and with a stream output something
    // must.
    EXPECT_EQ(c.toFile, streams.output.empty());

    // Whichever the ends, the packed bytes unpack to the input and store the input's name.
    MemoryStreams back;
    // One object is source and sink here: listing and unpacking read its input, and unpacking
    // appends to its output.
    back.input = packed;
    krvc_listing listing{};
    listing.size = sizeof listing;
    ASSERT_EQ(krvc_job_list(unpacker, nullptr, MemoryStreams::read, &back, &listing, nullptr, 0),
              KRVC_OK);
    EXPECT_STREQ(listing.name, c.storedName);
    // Listing has moved the read position forward, so it goes back to 0 before the same bytes are
    // unpacked. Without this the run would not start at the header.
    back.position = 0;
    ASSERT_EQ(krvc_job_run(unpacker, nullptr, MemoryStreams::read, &back, nullptr,
                           MemoryStreams::write, &back, nullptr, 0, nullptr, 0),
              KRVC_OK);
    EXPECT_EQ(back.output, input);
    // A file listed by name gives its full path.
    if (c.toFile) {
      std::array<char, 260> listed{};
      EXPECT_EQ(krvc_job_list(unpacker, out.c_str(), nullptr, nullptr, &listing, listed.data(),
                              listed.size()),
                KRVC_OK);
      EXPECT_EQ(std::string(listed.data()), fullPath(out));
    }
  }
  krvc_job_destroy(packer);
  krvc_job_destroy(unpacker);
}

// Checks the argument rules of krvc_job_run and krvc_job_list: one input, a fitting output and a
// job. Wrong combinations must be refused without touching the listing record or the directory.
TEST_F(ApiAdditions, RunAndListRefuseEndsThatDoNotFit) {
  const ScratchDir dir;
  writeBytes(dir.file("in.txt"), textLines(10, 3));
  MemoryStreams s;
  // A bare name, not the path of the file in the scratch directory. The calls that use it are
  // expected to fail on their arguments, so the file itself does not matter.
  const char* in = "in.txt";
  const std::string out = dir.file("out.pk");
  krvc_options options = defaultOptions();
  options.direction = KRVC_PACK;
  krvc_job* packer = createJob(options);
  options.direction = KRVC_TEST;
  krvc_job* tester = createJob(options);
  const auto read = MemoryStreams::read;
  const auto write = MemoryStreams::write;
  struct Case {
    const char* name;
    krvc_job* job;
    const char* input;
    krvc_read_fn read;
    const char* output;
    krvc_write_fn write;
  };
  // A stream input brings no file name along, so without a write function both a null and an empty
  // output name are refused. A test job has nothing to write and therefore takes no output name.
  const std::vector<Case> cases = {
      {"no job", nullptr, in, nullptr, out.c_str(), nullptr},
      {"no input", packer, nullptr, nullptr, out.c_str(), nullptr},
      {"two inputs", packer, in, read, out.c_str(), nullptr},
      {"two outputs", packer, in, nullptr, out.c_str(), write},
      {"a stream with no output", packer, nullptr, read, nullptr, nullptr},
      {"a stream with an empty output name", packer, nullptr, read, "", nullptr},
      {"a test with an output name", tester, in, nullptr, out.c_str(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        krvc_job_run(c.job, c.input, c.read, &s, c.output, c.write, &s, nullptr, 0, nullptr, 0),
        KRVC_PARAMETERS_WRONG);
  }
  krvc_listing listing{};
  listing.size = sizeof listing;
  // A marker value: if a refused call cleared or filled the record, blocks would no longer be 77
  // after the three calls below.
  listing.blocks = 77;
  EXPECT_EQ(krvc_job_list(packer, in, read, &s, &listing, nullptr, 0), KRVC_PARAMETERS_WRONG);
  EXPECT_EQ(krvc_job_list(packer, nullptr, nullptr, &s, &listing, nullptr, 0),
            KRVC_PARAMETERS_WRONG);
  EXPECT_EQ(krvc_job_list(nullptr, in, nullptr, &s, &listing, nullptr, 0), KRVC_PARAMETERS_WRONG);
  EXPECT_EQ(listing.blocks, 77U);  // refused before anything is written
  // A test writes nothing, so a write function is no second output.
  MemoryStreams good;
  good.input = packedBytes(textLines(10, 3));
  EXPECT_EQ(
      krvc_job_run(tester, nullptr, read, &good, nullptr, write, &good, nullptr, 0, nullptr, 0),
      KRVC_OK);
  EXPECT_TRUE(good.output.empty());
  krvc_job_destroy(packer);
  krvc_job_destroy(tester);
  // Neither out.pk nor a temporary file may remain after the refusals.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"in.txt"});
}

// Each row is tried twice. With the default options a bad key already fails in krvc_job_create;
// with late_key_check the job is created and the run must give whatever code the command line
// gives for the same files. This matters where a row holds two errors, such as a short key and a
// missing input, because the code shows which check comes first.
TEST_F(ApiAdditions, LateKeyCheckRefusesTheKeyWhereTheCommandLineDoes) {
  const ScratchDir dir;
  writeBytes(dir.file("in.txt"), textLines(50, 3));
  writeBytes(dir.file("exists.pk"), bytesOf("x"));
  // The keyed file is made with the command line's code path and a valid key, so the unpacking row
  // meets a file that really needs a key.
  const StreamOutcome keyed = toolRun({"-c", "-stdin", "-stdout", "-k", "good key"}, {});
  ASSERT_EQ(keyed.rc, 0);
  writeBytes(dir.file("keyed.pk"), keyed.output);
  struct Case {
    const char* name;
    int direction;
    const char* key;
    std::vector<std::string> paths;  // input, output
    std::vector<std::string> switches;
  };
  const std::vector<Case> cases = {
      {"short key, missing input", KRVC_PACK, "abc", {"missing.txt", "out.pk"}, {"-c"}},
      {"short key, output exists", KRVC_PACK, "abc", {"in.txt", "exists.pk"}, {"-c"}},
      {"short key, packing", KRVC_PACK, "abc", {"in.txt", "out.pk"}, {"-c"}},
      {"empty key", KRVC_PACK, "", {"in.txt", "out.pk"}, {"-c"}},
      {"long key",
       KRVC_PACK,
       "0123456789012345678901234567890123456789012345678901234567",
       {"in.txt", "out.pk"},
       {"-c"}},
      {"short key, unpacking, output exists",
       KRVC_UNPACK,
       "abc",
       {"keyed.pk", "exists.pk"},
       {"-d"}},
      {"short key, unpacking a file without a key",
       KRVC_UNPACK,
       "abc",
       {"in.pk", "back.txt"},
       {"-d"}},
  };
  // The rows above hold only names, so this file can be made after the table, but it must be there
  // before the loop runs.
  writeBytes(dir.file("in.pk"), packedBytes(textLines(50, 3)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    krvc_options options = defaultOptions();
    options.direction = c.direction;
    options.key = c.key;
    krvc_job* job = nullptr;
    EXPECT_EQ(krvc_job_create(&options, &job), KRVC_KEY_LENGTH_WRONG);  // checked up front
    options.late_key_check = 1;
    job = createJob(options);
    const std::string in = dir.file(c.paths[0]);
    const std::string out = dir.file(c.paths[1]);
    // Builds the command line that matches the library call: the row's switch, the key, then input
    // and output. An empty key is passed as an empty argument of its own.
    std::vector<std::string> args = c.switches;
    args.insert(args.end(), {"-k", c.key, in, out});
    // The expected code is taken from the tool rather than written in the table, so the two paths
    // are compared directly.
    const int toolCode = toolRun(args).rc;
    // If the tool's run wrote back.txt, the library's run would meet an existing output and no
    // longer be the same job. It is removed again after the run for the next row and for the final
    // directory check.
    std::filesystem::remove(dir.file("back.txt"));
    EXPECT_EQ(krvc_job_run_files(job, in.c_str(), out.c_str(), nullptr, 0), toolCode);
    krvc_job_destroy(job);
    std::filesystem::remove(dir.file("back.txt"));
  }
  // out.pk is missing from this list: no packing row may have produced an output with a bad key.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"exists.pk", "in.pk", "in.txt", "keyed.pk"}));
}

// Collects the message texts of a job.
struct Messages {
  std::string text;
  static void take(void* user, const char* text, size_t length) {
    // The length is passed on because the text comes as pointer and length, and nothing here
    // relies on a closing zero.
    static_cast<Messages*>(user)->text.append(text, length);
  }
};

// Unpacks the same file with names_by_caller off and on, with print_names set both times. Only the
// two closing file name lines may differ; the text about the header must come in both runs.
TEST_F(ApiAdditions, NamesByCallerLeavesOutOnlyTheNamesAtTheEnd) {
  const ScratchDir dir;
  writeBytes(dir.file("in.pk"), packedBytes(textLines(50, 3)));
  for (const int byCaller : {0, 1}) {
    SCOPED_TRACE(byCaller);
    krvc_options options = defaultOptions();
    options.direction = KRVC_UNPACK;
    options.print_names = 1;
    options.names_by_caller = byCaller;
    Messages messages;
    options.message = Messages::take;
    // The job holds a pointer to this local object, so messages is declared before the job and
    // outlives it.
    options.message_user = &messages;
    krvc_job* job = createJob(options);
    EXPECT_EQ(krvc_job_run_files(job, dir.file("in.pk").c_str(), dir.file("back.txt").c_str(),
                                 nullptr, 0),
              KRVC_OK);
    krvc_job_destroy(job);
    std::filesystem::remove(dir.file("back.txt"));
    EXPECT_NE(messages.text.find("Rueckgabe-Daten aus Kopf\n"), std::string::npos);
    // Compares "found" with "expected": for byCaller 0 the line must be there, for 1 it must be
    // absent. The next line does the same for the output name.
    EXPECT_EQ(messages.text.find("Input filename : ") != std::string::npos, byCaller == 0);
    EXPECT_EQ(messages.text.find("Output filename: ") != std::string::npos, byCaller == 0);
  }
}

// The events of the temporary file, with whether the file existed at each.
struct TempEvents {
  std::vector<int> events;
  std::string path;
  std::vector<bool> existed;
  // Looks at the file system while the event is being reported, because after the run the
  // temporary file is gone in every case.
  static void note(void* user, int event, const char* path) {
    auto* self = static_cast<TempEvents*>(user);
    self->events.push_back(event);
    // An event without a path is judged by the last path seen. Until a path is known the entry in
    // existed is false.
    if (path != nullptr) self->path = path;
    self->existed.push_back(!self->path.empty() && std::filesystem::exists(self->path));
  }
};

// Records the events of a successful run, a failed run and two runs that need no temporary file,
// and compares both their order and whether the file existed at each.
TEST_F(ApiAdditions, TempFileEventsFollowTheTemporaryFile) {
  const ScratchDir dir;
  writeBytes(dir.file("in.txt"), textLines(50, 3));
  const StreamOutcome keyed = toolRun({"-c", "-stdin", "-stdout", "-k", "good key"}, {});
  ASSERT_EQ(keyed.rc, 0);
  writeBytes(dir.file("keyed.pk"), keyed.output);
  writeBytes(dir.file("exists.pk"), bytesOf("x"));
  struct Case {
    const char* name;
    int direction;
    const char* key;
    const char* input;
    const char* output;  // nullptr: standard output
    int expected;
    std::vector<int> events;
    std::vector<bool> existed;  // the temporary file after each event
  };
  // In the first row the file is absent at the first hold, present after creation and at the
  // second hold, and gone under its temporary name once renamed. A wrong key ends with a release
  // instead, by which time the file has been deleted. An existing output or a stream output must
  // give no event at all.
  const std::vector<Case> cases = {
      {"packed",
       KRVC_PACK,
       nullptr,
       "in.txt",
       "out.pk",
       KRVC_OK,
       {KRVC_TEMP_HOLD, KRVC_TEMP_CREATED, KRVC_TEMP_HOLD, KRVC_TEMP_RENAMED},
       {false, true, true, false}},
      {"wrong key",
       KRVC_UNPACK,
       "bad key!",
       "keyed.pk",
       "back.txt",
       KRVC_KEY_WRONG,
       {KRVC_TEMP_HOLD, KRVC_TEMP_CREATED, KRVC_TEMP_RELEASED},
       {false, true, false}},
      {"output exists", KRVC_PACK, nullptr, "in.txt", "exists.pk", KRVC_OUTPUT_EXISTS, {}, {}},
      {"to a stream", KRVC_PACK, nullptr, "in.txt", nullptr, KRVC_OK, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    krvc_options options = defaultOptions();
    options.direction = c.direction;
    options.key = c.key;
    // A new recorder for each row, so events of one row cannot appear in the next.
    TempEvents events;
    options.temp_file = TempEvents::note;
    options.temp_file_user = &events;
    krvc_job* job = createJob(options);
    MemoryStreams sink;
    // Kept in a variable of its own because the call below takes its c_str(), which must stay
    // valid while the job runs. For a stream output it is empty and null is passed instead.
    const std::string out = c.output != nullptr ? dir.file(c.output) : "";
    EXPECT_EQ(krvc_job_run(job, dir.file(c.input).c_str(), nullptr, nullptr,
                           c.output != nullptr ? out.c_str() : nullptr,
                           c.output != nullptr ? nullptr : MemoryStreams::write, &sink, nullptr, 0,
                           nullptr, 0),
              c.expected);
    krvc_job_destroy(job);
    EXPECT_EQ(events.events, c.events);
    EXPECT_EQ(events.existed, c.existed);
    if (!c.events.empty()) {
      // The temporary file must lie beside the output, since a rename works only within one file
      // system. Rows without events have no path to check.
      EXPECT_EQ(std::filesystem::path(events.path).parent_path(), fullPath(dir.path()));
    }
    std::filesystem::remove(dir.file("out.pk"));
  }
  // back.txt is absent, so the wrong key left no output, and no temporary file is left from any
  // row.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"exists.pk", "in.txt", "keyed.pk"}));
}

// Lists three built files: a complete one with long user data, one with a cut data section and one
// with no header. Together they show which fields are filled at each stage of success.
TEST_F(ApiAdditions, ListingGivesTheFieldsTheCommandLinePrints) {
  const ScratchDir dir;
  jobtest::PackedFileLayout layout = jobtest::layoutOf('R', 'C', 'W', 'T', {"a block\n"});
  layout.version = "1.0.2";
  // 300 letters plus "end" make 303 bytes. The fixed field holds 256, so user_data_length must be
  // 256 while user_data_stored gives the full 303.
  layout.userData = std::string(300, 'u') + "end";  // longer than krvc itself stores
  const std::string file = jobtest::buildPackedFile(layout);
  writeBytes(dir.file("long.pk"), Bytes(file.begin(), file.end()));
  // Taking 10 bytes from the end leaves the header whole and damages only the data section.
  writeBytes(dir.file("cut.pk"), Bytes(file.begin(), file.end() - 10));
  writeBytes(dir.file("junk.pk"), bytesOf("not a packed file at all\n"));
  krvc_job* job = createJob(defaultOptions());

  // Larger than the 303 bytes needed and filled with '?', so that the check of all[303] shows that
  // nothing, not even a closing zero, is written after the user data.
  std::vector<unsigned char> all(400, '?');
  krvc_listing listing{};
  listing.size = sizeof listing;
  listing.user_data_all = all.data();
  listing.user_data_all_capacity = all.size();
  ASSERT_EQ(krvc_job_list_file(job, dir.file("long.pk").c_str(), &listing), KRVC_OK);
  EXPECT_EQ(listing.header_read, 1);
  EXPECT_STREQ(listing.version_text, "1.0.2");
  // The data section is everything behind the header, so its size is the file's size less the
  // header length.
  EXPECT_EQ(listing.data_bytes, file.size() - static_cast<std::size_t>(listing.header_length));
  EXPECT_EQ(listing.user_data_length, 256U);
  EXPECT_EQ(listing.user_data_stored, 303U);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 303), layout.userData);
  EXPECT_EQ(all[303], '?');
  EXPECT_EQ(listing.user_data_all, all.data());  // the caller's fields stay
  EXPECT_EQ(listing.user_data_all_capacity, all.size());

  // A cut data section: the header's fields, but no totals; no header: nothing.
  krvc_listing cut{};
  cut.size = sizeof cut;
  EXPECT_EQ(krvc_job_list_file(job, dir.file("cut.pk").c_str(), &cut), KRVC_INPUT_TOO_SHORT);
  EXPECT_EQ(cut.header_read, 1);
  // The name comes from the builder's layout, which this test leaves unchanged.
  EXPECT_STREQ(cut.name, "x.txt");
  EXPECT_EQ(cut.data_bytes, 0U);
  krvc_listing junk{};
  junk.size = sizeof junk;
  EXPECT_EQ(krvc_job_list_file(job, dir.file("junk.pk").c_str(), &junk), KRVC_HEADER_TOO_SHORT);
  EXPECT_EQ(junk.header_read, 0);
  krvc_job_destroy(job);
}

// Uses buffers of today's size but announces the old size in them. The bytes behind the old record
// are filled with 0xA5, which shows whether the library touches more than the caller said it owns.
TEST_F(ApiAdditions, RecordsOfTheFirstVersionStillWork) {
  const ScratchDir dir;
  writeBytes(dir.file("in.txt"), textLines(50, 3));
  // Init writes no byte beyond the older record, whose later fields then count as 0.
  std::vector<unsigned char> record(sizeof(krvc_options), 0xA5);
  auto* options = reinterpret_cast<krvc_options*>(record.data());
  ASSERT_EQ(krvc_options_init(options, kFirstOptionsSize), KRVC_OK);
  EXPECT_EQ(options->size, kFirstOptionsSize);
  for (std::size_t i = kFirstOptionsSize; i < record.size(); ++i) ASSERT_EQ(record[i], 0xA5) << i;
  options->direction = KRVC_PACK;
  // The fields behind the old size still hold 0xA5 bytes here. The record's size field is what
  // tells creation to leave them alone.
  krvc_job* job = createJob(*options);
  std::array<char, 260> used{};
  // With a null output name the run picks the name itself and reports it in used. The listings
  // below open the packed file by that name.
  EXPECT_EQ(krvc_job_run_files(job, dir.file("in.txt").c_str(), nullptr, used.data(), used.size()),
            KRVC_OK);
  krvc_job_destroy(job);
  // One byte less than the first version's size cuts its last field, so it is refused. The listing
  // record is held to the same limit at the end of the test.
  EXPECT_EQ(krvc_options_init(options, kFirstOptionsSize - 1), KRVC_PARAMETERS_WRONG);

  std::vector<unsigned char> listingRecord(sizeof(krvc_listing), 0xA5);
  auto* listing = reinterpret_cast<krvc_listing*>(listingRecord.data());
  // Only size is set. The other fields hold filler until the call writes them, so the value
  // checked in blocks must come from the listing.
  listing->size = kFirstListingSize;
  job = createJob(defaultOptions());
  EXPECT_EQ(krvc_job_list_file(job, used.data(), listing), KRVC_OK);
  EXPECT_EQ(listing->size, kFirstListingSize);
  EXPECT_EQ(listing->blocks, 1U);
  for (std::size_t i = kFirstListingSize; i < listingRecord.size(); ++i) {
    ASSERT_EQ(listingRecord[i], 0xA5) << i;
  }
  listing->size = kFirstListingSize - 1;
  EXPECT_EQ(krvc_job_list_file(job, used.data(), listing), KRVC_PARAMETERS_WRONG);
  krvc_job_destroy(job);
}

}  // namespace
}  // namespace apitest
