// Jobs on different handles at the same time: 8 threads, each running its own job several
// times with its own key, format, size set, worker count and direction, through streams and
// through files. Every output must be byte for byte what the command line's code path writes
// for the same job, run alone before the threads start.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "api/api_support.h"

namespace apitest {
namespace {

// Eight covers each pairing of direction (t % 2) with streams or files (t % 4 >= 2) twice: threads
// 0 and 4 pack streams, 1 and 5 unpack streams, 2 and 6 pack files, 3 and 7 unpack files.
constexpr int kThreads = 8;
constexpr int kRounds = 3;

struct ThreadJob {
  krvc_options options{};
  // Owns the characters options.key points at, so it must outlive every run of the job.
  std::string key;  // empty: none
  Bytes input;
  Bytes expected;
  bool files = false;  // by run_files in its own directory, else by run_stream
};

// What thread `t` runs, and the same job's switches for the command line.
ThreadJob makeJob(int t, std::vector<std::string>& switches) {
  static constexpr std::array<int, 3> kWorkers = {1, 2, 4};
  // Kept in step with kFormatWords: the same index gives the option's value and its switch, and 0
  // has no switch.
  static constexpr std::array<char, 4> kFormats = {0, 'B', 'D', 'R'};
  static constexpr std::array<const char*, 4> kFormatWords = {"", "-bin", "-textde", "-rec"};
  ThreadJob job;
  job.options = defaultOptions();
  const int workers = kWorkers[static_cast<std::size_t>(t) % kWorkers.size()];
  job.options.workers = workers;
  job.options.size_set = 2 + t % 2;
  job.options.data_format = kFormats[static_cast<std::size_t>(t) % kFormats.size()];
  job.files = t % 4 >= 2;
  switches = {"-tj" + std::to_string(workers), "-ts" + std::to_string(job.options.size_set)};
  if (job.options.data_format != 0) {
    switches.emplace_back(kFormatWords[static_cast<std::size_t>(t) % kFormatWords.size()]);
  }
  // Threads 0, 3 and 6 run without a key. These are also the ones with one worker, since both
  // choices depend on t % 3.
  if (t % 3 != 0) {
    job.key = "thread key " + std::to_string(t);
    switches.insert(switches.end(), {"-k", job.key});
  }
  job.input = textLines(6000 + 500 * t, 3 + t);
  return job;
}

class Concurrency : public ApiTest {};

TEST_F(Concurrency, EightThreadsWriteWhatTheCommandLineWritesAlone) {
  std::array<ThreadJob, kThreads> jobs;
  // The file names are the same in every thread, so only separate directories keep input and round
  // files apart.
  std::array<ScratchDir, kThreads> dirs;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> switches;
    ThreadJob& job = jobs[static_cast<std::size_t>(t)];
    job = makeJob(t, switches);
    const bool packs = t % 2 == 0;
    // Unpacking threads start from the command line's packed file of their input.
    std::vector<std::string> packArgs = {"-c", "-stdin", "-stdout"};
    packArgs.insert(packArgs.end(), switches.begin(), switches.end());
    // Runs for every thread: it yields the packed bytes that odd threads unpack and even stream
    // threads must reproduce.
    const StreamOutcome packed = toolRun(packArgs, job.input);
    ASSERT_EQ(packed.rc, 0) << t;
    if (!packs) {
      // The plain text has to be saved as the expected result before input is overwritten with the
      // packed bytes.
      job.expected = job.input;
      job.input = packed.output;
      job.options.direction = KRVC_UNPACK;
      // The format was needed only to make the packed input; the unpacking job runs with 0, but
      // keeps its key, size set and worker count.
      job.options.data_format = 0;
    } else if (job.files) {
      // A job on files is compared with a command line run on files too, not with the stdin and
      // stdout result above.
      const ScratchDir& dir = dirs[static_cast<std::size_t>(t)];
      writeBytes(dir.file("input.txt"), job.input);
      std::vector<std::string> args = {"-c", dir.file("input.txt"), dir.file("reference.pk")};
      args.insert(args.end(), switches.begin(), switches.end());
      ASSERT_EQ(toolRun(args).rc, 0) << t;
      job.expected = readBytes(dir.file("reference.pk"));
      job.options.direction = KRVC_PACK;
    } else {
      job.expected = packed.output;
      job.options.direction = KRVC_PACK;
    }
    // Set only now that the job is in its final array slot: moving a short std::string can move
    // its characters, so a pointer taken inside makeJob could dangle.
    if (!job.key.empty()) job.options.key = job.key.c_str();
    if (!packs && job.files)
      writeBytes(dirs[static_cast<std::size_t>(t)].file("input.pk"), job.input);
  }

  // Each thread appends only to the vectors at its own index and the arrays never resize, so no
  // lock is needed; the main thread reads them after the joins.
  std::array<std::vector<Bytes>, kThreads> outputs;
  std::array<std::vector<int>, kThreads> codes;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is by reference and
    // lives past the joins.
    threads.emplace_back([&, t] {
      const auto index = static_cast<std::size_t>(t);
      const ThreadJob& job = jobs[index];
      for (int round = 0; round < kRounds; ++round) {
        // Every round creates and destroys its own handle, so creation and destruction overlap
        // with other threads' runs too.
        krvc_job* handle = nullptr;
        int rc = krvc_job_create(&job.options, &handle);
        Bytes output;
        if (rc == KRVC_OK && job.files) {
          const ScratchDir& dir = dirs[index];
          const bool packs = job.options.direction == KRVC_PACK;
          const std::string in = dir.file(packs ? "input.txt" : "input.pk");
          const std::string out = dir.file("round" + std::to_string(round));
          rc = krvc_job_run_files(handle, in.c_str(), out.c_str(), nullptr, 0);
          output = readBytes(out);
        } else if (rc == KRVC_OK) {
          MemoryStreams streams;
          streams.input = job.input;
          // Differs by thread: 3000, 4000, 7000 and 8000 for stream threads 0, 1, 4 and 5.
          streams.piece = 3000 + 1000 * index;
          rc = krvc_job_run_stream(handle, MemoryStreams::read, &streams, MemoryStreams::write,
                                   &streams);
          output = std::move(streams.output);
        }
        krvc_job_destroy(handle);
        // Results are only recorded here and checked after the joins, where SCOPED_TRACE, which
        // applies per thread, can name the thread and round.
        codes[index].push_back(rc);
        outputs[index].push_back(std::move(output));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const auto index = static_cast<std::size_t>(t);
    // Guards the indexing below.
    ASSERT_EQ(codes[index].size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      EXPECT_EQ(codes[index][static_cast<std::size_t>(round)], KRVC_OK);
      EXPECT_EQ(outputs[index][static_cast<std::size_t>(round)], jobs[index].expected);
    }
  }
}

// Traces are the job's: four threads trace their own jobs at once, and each callback gets
// exactly the text that the same job traces when it runs alone.
TEST_F(Concurrency, EachJobsTracesReachOnlyItsOwnCallback) {
  constexpr int kTracers = 4;
  struct Tracer {
    krvc_options options{};
    std::string key;
    Bytes input;
    std::string alone;
    std::string together;
  };
  // Captures nothing, so it converts to the plain function pointer the options take; the target
  // string arrives through user.
  const auto collect = [](void* user, const char* text, size_t length) {
    static_cast<std::string*>(user)->append(text, length);
  };
  // Works on a copy of the options, so the run alone and the run together differ only in the
  // string that receives the text.
  const auto runOnce = [&](Tracer& tracer, std::string& into) {
    krvc_options options = tracer.options;
    options.message = collect;
    options.message_user = &into;
    return apiStream(options, tracer.input).rc;
  };
  std::array<Tracer, kTracers> tracers;
  for (int t = 0; t < kTracers; ++t) {
    Tracer& tracer = tracers[static_cast<std::size_t>(t)];
    tracer.options = defaultOptions();
    tracer.options.direction = KRVC_PACK;
    tracer.options.size_set = 1 + t % 2;
    tracer.options.trace_level = 1;
    // Gives 0, 1, 2, 0 for the four tracers.
    tracer.options.loop_trace = t % 3;
    tracer.key = "tracer " + std::to_string(t);
    if (t % 2 == 1) tracer.options.key = tracer.key.c_str();
    tracer.input = textLines(400 + 100 * t, 5 + t);
    ASSERT_EQ(runOnce(tracer, tracer.alone), KRVC_OK);
    // Without this, two empty traces would compare equal and the test would prove nothing.
    ASSERT_FALSE(tracer.alone.empty());
  }
  std::array<int, kTracers> codes{};
  std::vector<std::thread> threads;
  threads.reserve(kTracers);
  for (int t = 0; t < kTracers; ++t) {
    threads.emplace_back([&, t] {
      Tracer& tracer = tracers[static_cast<std::size_t>(t)];
      codes[static_cast<std::size_t>(t)] = runOnce(tracer, tracer.together);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kTracers; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(codes[static_cast<std::size_t>(t)], KRVC_OK);
    // Whole-string equality fails on a lost piece, a changed order or text from another job.
    EXPECT_EQ(tracers[static_cast<std::size_t>(t)].together,
              tracers[static_cast<std::size_t>(t)].alone);
  }
}

}  // namespace
}  // namespace apitest
