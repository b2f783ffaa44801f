// One run: open the input, decide the direction, write or read the header, then the
// read-process-write loop through bb_data, and the same clean-up for every outcome. A named
// output is written to a temporary file in its directory and moved to its name only when the
// run has succeeded, so a failed run never leaves a partial file under the output name.
#include "job/job_driver.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "codes/code_pairs.h"
#include "common/path_name.h"
#include "common/terminal_text.h"
#include "container/container_state.h"
#include "container/file_header.h"
#include "container/record_framing.h"
#include "job/listing.h"
#include "job/progress.h"
#include "job/record_io.h"
#include "pipeline/block_engine.h"
#include "platform/platform.h"
#include "pool/pool.h"
#include "settings/run_settings.h"
#include "trace/trace.h"

namespace job {
namespace {

using pipeline::kEndOfData;
using pipeline::kEndOfInput;
using pipeline::kOutputRequest;
using pipeline::kTakenMarker;

constexpr std::size_t kMaxNameLength = 255;  // longer input or output names are refused
// A resolved path of 256 characters with ".krvc", or with "krvc.temp" and the suffix that
// makes the temporary name unique to the run.
constexpr std::size_t kPathCapacity = 320;
constexpr char kPackedSuffix[] = ".krvc";
constexpr char kTempName[] = "krvc.temp";

using Path = std::array<char, kPathCapacity>;

// The loopTrace statistics: runs of identical bb_data exchanges are counted, and each run is
// written as one line when a different exchange ends it (and at the end of the loop).
struct LoopStatistics {
  long repeats = 0;
  std::array<std::int32_t, 4> last = {-5, -5, -5, -5};  // -5 matches no exchange
};

// Fields are grouped by concern, not packed by size: there is one per run.
struct Run {           // NOLINT(clang-analyzer-optin.performance.Padding)
  Job* job = nullptr;  // the records this run changes
  // Arguments.
  Direction direction = Direction::kDecide;
  char* inputName = nullptr;
  char* outputName = nullptr;
  const char* key = nullptr;
  const KeyRequest* keyRequest = nullptr;  // -k -: the key still to be asked for
  const RunHooks* hooks = nullptr;
  bool keyPending = false;  // the header asks for the key still to be asked for
  bool overwrite = false;
  std::int32_t pieceSize = 0;

  // Tag and code selection.
  container::TagRecord tag;
  container::TagRecord packingTag;  // as the options built it: what a fallback packs with
  char requestedFormat = ' ';       // fourth tag letter as the options gave it
  char localSystem = 'W';           // third tag letter
  const codes::CodePair* pair = nullptr;
  container::EngineDirection loopDirection = container::EngineDirection::kPack;  // taken

  // Work buffers from the pool.
  std::uint8_t* inputBuffer = nullptr;  // recordBufferSize + kWorkBufferExtra: records, chunks
  std::uint8_t* userData = nullptr;     // recordBufferSize + kWorkBufferExtra
  std::uint8_t* headerArea = nullptr;   // unpacking: the whole header and the data behind it
  std::int32_t userLength = 0;

  // Names.
  Path inputPath{};
  Path outputPath{};
  Path tempPath{};
  std::array<char, container::kNameBufferSize> storedName{};
  bool nameFromHeader = false;

  // Streams.
  InputReader reader;
  OutputWriter writer;  // unpacking: the output stream for records
  std::FILE* input = nullptr;
  std::FILE* output = nullptr;
  bool inputIsStdin = false;
  bool outputIsStdout = false;
  bool tempCreated = false;
  platform::FileMetadata inputMetadata;  // of the input stream, a redirected stdin included
  bool inputMetadataKnown = false;

  // Data behind the header not yet offered (it may exceed one offer).
  const std::uint8_t* headerData = nullptr;
  std::int32_t headerDataLength = 0;

  // Loop.
  std::int32_t count = kTakenMarker;
  const std::uint8_t* offer = nullptr;
  bool loopRan = false;
  LoopStatistics statistics;
  Progress progress;
};

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

const settings::RunSettings& settingsOf(const Run& run) { return run.job->settings; }

std::uint32_t recordBufferSize(const Run& run) { return settingsOf(run).recordBufferSize; }

// Copies a text, cut to the capacity if need be (the callers' lengths are checked before).
void copyText(char* out, std::size_t capacity, const char* text) {
  const std::size_t length = strnlen(text, capacity - 1);
  std::memmove(out, text, length);
  out[length] = '\0';
}

// The full path of `name`; a resolution that fails leaves the name as it is.
void resolve(const char* name, Path& out) {
  if (!platform::current().fullPath(name, out.data(), out.size())) {
    copyText(out.data(), out.size(), name);
  }
}

// The part of a stored name behind its last character from `separators`. A stored name may
// come from another system, so it is cut at that system's separators too; a path of this
// system has its directory part decided by common::directoryLength.
const char* lastComponent(const char* name, const char* separators) {
  const char* component = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (std::strchr(separators, *p) != nullptr) component = p + 1;
  }
  return component;
}

void noteExchange(const settings::RunSettings& settings, LoopStatistics& stats,
                  const std::array<std::int32_t, 4>& exchange) {
  if (exchange == stats.last) {
    ++stats.repeats;
    return;
  }
  if (stats.repeats != 0) {
    trace::trace(settings, "anz=%8ld einvs=%8ld ausvs=%8ld einns=%8ld ausns=%8ld\n", stats.repeats,
                 static_cast<long>(stats.last[0]), static_cast<long>(stats.last[1]),
                 static_cast<long>(stats.last[2]), static_cast<long>(stats.last[3]));
  }
  stats.repeats = 1;
  stats.last = exchange;
}

void releaseHeaderArea(Run& run) {
  pool::poolFree(run.job->pool, run.headerArea);
  run.headerArea = nullptr;
  run.headerData = nullptr;
  run.headerDataLength = 0;
}

void closeInput(Run& run) {
  closeReader(run.reader);
  if (run.input != nullptr && !run.inputIsStdin) (void)platform::current().close(run.input);
  run.input = nullptr;
  releaseHeaderArea(run);
}

void noteTemp(const Run& run, TempEvent event, const char* path = nullptr) {
  const TempFileWatch* watch = run.hooks->tempFile;
  if (watch != nullptr && watch->note != nullptr) watch->note(watch->user, event, path);
}

// Preparation: tag letters, user data and the two work buffers.
ResultCode prepare(Run& run, const char* tagBlock) {
  const platform::Platform& os = platform::current();
  os.setBinaryMode(os.standardInput());
  os.setBinaryMode(os.standardOutput());

  run.tag.type = container::typeOf(upperAscii(tagBlock[0]));
  run.tag.mode = container::modeOf(upperAscii(tagBlock[1]));
  run.tag.origin = upperAscii(tagBlock[2]);
  run.tag.format = upperAscii(tagBlock[3]);
  run.requestedFormat = run.tag.format;
  run.localSystem = run.tag.origin;
  // Every text format is stored as 'T'.
  if (std::strchr(" DOM", run.tag.format) != nullptr) run.tag.format = 'T';
  run.packingTag = run.tag;

  const std::size_t bufferSize = recordBufferSize(run) + kWorkBufferExtra;
  const std::size_t tagLength = std::strlen(tagBlock);
  run.userLength =
      tagLength > 4 ? static_cast<std::int32_t>(std::min(tagLength - 4, bufferSize)) : 0;

  run.inputBuffer = static_cast<std::uint8_t*>(
      pool::poolAlloc(run.job->pool, static_cast<std::int32_t>(bufferSize)));
  run.userData = static_cast<std::uint8_t*>(
      pool::poolAlloc(run.job->pool, static_cast<std::int32_t>(bufferSize)));
  if (run.inputBuffer == nullptr || run.userData == nullptr) return ResultCode::kBzMemError;
  std::memcpy(run.userData, tagBlock + 4, static_cast<std::size_t>(run.userLength));

  if (run.inputName[0] == '\0') return ResultCode::kFilenameWrong;
  return ResultCode::kOk;
}

std::FILE* standardInput(const Run& run) {
  return run.hooks->input != nullptr ? run.hooks->input : platform::current().standardInput();
}

std::FILE* standardOutput(const Run& run) {
  return run.hooks->output != nullptr ? run.hooks->output : platform::current().standardOutput();
}

ResultCode openInput(Run& run) {
  const platform::Platform& os = platform::current();
  const settings::RunSettings& settings = settingsOf(run);
  if (std::strlen(run.inputName) > kMaxNameLength || std::strlen(run.outputName) > kMaxNameLength) {
    return ResultCode::kFilenameWrong;
  }
  if (settings.useStdin) {
    if (run.direction == Direction::kDecide) return ResultCode::kStdinNeedsDirection;
    if (os.isTerminal(standardInput(run))) return ResultCode::kStdinIsTerminal;
  }
  if (settings.useStdout && os.isTerminal(standardOutput(run))) {
    return ResultCode::kStdoutIsTerminal;
  }
  if (settings.useStdin) {
    run.input = standardInput(run);
    run.inputIsStdin = true;
  } else {
    resolve(run.inputName, run.inputPath);
    run.input = os.openRead(run.inputPath.data());
    if (run.input == nullptr) return ResultCode::kOpenInputError;
  }
  run.inputMetadataKnown = os.statFile(run.input, &run.inputMetadata);
  return openReader(run.reader, run.input, settingsOf(run), run.job->pool);
}

// A test unpacks everything and drops what comes out: it has no output stream at all.
bool writesNothing(const Run& run) { return run.direction == Direction::kTest; }

// Standard output, a device or a FIFO: written directly, with no temporary file to delete.
bool writesStream(const Run& run) { return run.output != nullptr && !run.tempCreated; }

// A named output of a named input takes over the input's metadata; an output of standard
// input keeps what a newly created file gets.
bool copiesMetadata(const Run& run) { return run.inputMetadataKnown && !run.inputIsStdin; }

// Gives the finished temporary file the input's permission bits and access and modification
// times. The data is complete by now, so a refusal leaves the run a success, and quietly:
// the file then keeps at most the owner's read and write permission it was created with.
void copyInputMetadata(const Run& run) {
  const platform::Platform& os = platform::current();
  const platform::FileMetadata& from = run.inputMetadata;
  if (os.flush(run.output) != 0) return;
  // A set-ID bit lends the rights of the file's owner or group to whoever runs it, so it is
  // kept only where the output belongs to the same owner or group as the input.
  std::uint32_t mode = from.mode & platform::kModeBits;
  platform::FileMetadata to;
  const bool known = os.statFile(run.output, &to);
  if (!known || to.owner != from.owner) mode &= ~platform::kModeSetUserId;
  if (!known || to.group != from.group) mode &= ~platform::kModeSetGroupId;
  (void)os.setPermissions(run.output, mode);
  (void)os.setTimes(run.output, from);
}

// The checks of a named output, before anything is created: a name the file system takes,
// and nothing under it unless -o allows it. `kind` receives what is there now.
ResultCode checkOutput(const Run& run, platform::PathKind& kind) {
  const platform::Platform& os = platform::current();
  const char* path = run.outputPath.data();
  // A last component the file system cannot take would only fail at the final rename, with
  // the whole output left behind in the temporary file.
  const std::size_t directoryLength = common::directoryLength(path);
  const char* component = path + directoryLength;
  const std::string directory =
      directoryLength == 0 ? std::string(".") : std::string(path, directoryLength);
  if (std::strlen(component) > os.nameMax(directory.c_str())) return ResultCode::kFilenameWrong;

  // lstat, not an open: opening a FIFO to see whether it exists would wait for a writer.
  kind = os.pathKind(path);
  if (!run.overwrite && kind != platform::PathKind::kMissing) return ResultCode::kOutputExists;
  if (kind == platform::PathKind::kForbidden) return ResultCode::kOpenOutputError;
  return ResultCode::kOk;
}

// -k -: asks for the key the run now knows it needs (packing: twice, to confirm it).
ResultCode askForKey(Run& run, bool twice) {
  if (run.keyRequest == nullptr || run.key != nullptr) return ResultCode::kOk;
  if (const auto rc = run.keyRequest->ask(run.keyRequest->context, run.keyRequest->key, twice);
      rc != ResultCode::kOk) {
    return rc;
  }
  run.key = run.keyRequest->key.data();
  return ResultCode::kOk;
}

// Unpacking a file whose header asked for the key still to be asked for: asks once and gives
// the key to the header, which checks its length as for any key.
ResultCode keyForUnpacking(Run& run) {
  if (!run.keyPending) return ResultCode::kOk;
  run.keyPending = false;
  if (const auto rc = askForKey(run, false); rc != ResultCode::kOk) return rc;
  return container::acceptKey(run.job->engine, run.key);
}

// The temporary file of a named output that checkOutput has passed, or, for a device or a
// FIFO that -o names, the path itself: renaming over it would replace the device node.
ResultCode openOutput(Run& run, platform::PathKind kind) {
  const platform::Platform& os = platform::current();
  const char* path = run.outputPath.data();
  if (kind == platform::PathKind::kStream) {
    run.output = os.openWrite(path);
    return run.output == nullptr ? ResultCode::kOpenOutputError : ResultCode::kOk;
  }
  Path prefix{};
  if (!makeTempName(run.outputPath.data(), prefix.data(), prefix.size())) {
    return ResultCode::kOpenOutputError;
  }
  // Created and made known for removal on an interrupt with no interrupt in between.
  noteTemp(run, TempEvent::kHold);
  run.output = os.createTemp(prefix.data(), run.tempPath.data(), run.tempPath.size());
  if (run.output == nullptr) {
    noteTemp(run, TempEvent::kReleased);
    return ResultCode::kOpenOutputError;
  }
  run.tempCreated = true;
  noteTemp(run, TempEvent::kCreated, run.tempPath.data());
  // The output of a named input never is more accessible than the input, not even while
  // it is being written: until it is complete, at most the owner reads it.
  if (copiesMetadata(run)) {
    (void)os.setPermissions(run.output, run.inputMetadata.mode & platform::kModeOwnerReadWrite);
  }
  return ResultCode::kOk;
}

ResultCode startPacking(Run& run) {
  const settings::RunSettings& settings = settingsOf(run);
  run.loopDirection = container::EngineDirection::kPack;
  run.tag.version = container::writtenFormatVersion();
  const char* storeName = settings.useStdin ? kStdinName : lastComponent(run.inputName, "\\/");

  platform::PathKind kind = platform::PathKind::kMissing;
  if (!settings.useStdout) {
    if (run.outputName[0] != '\0') {
      resolve(run.outputName, run.outputPath);
    } else {
      // The name must also fit the caller's name buffer, which reports it.
      resolve(run.inputPath.data(), run.outputPath);
      if (std::strlen(run.outputPath.data()) + std::strlen(kPackedSuffix) >= kNameCapacity) {
        run.outputPath[0] = '\0';
        return ResultCode::kFilenameWrong;
      }
      std::memcpy(run.outputPath.data() + std::strlen(run.outputPath.data()), kPackedSuffix,
                  sizeof kPackedSuffix);
    }
    if (const auto rc = checkOutput(run, kind); rc != ResultCode::kOk) return rc;
  }
  if (const auto rc = askForKey(run, true); rc != ResultCode::kOk) return rc;
  if (settings.useStdout) {
    run.output = standardOutput(run);
    run.outputIsStdout = true;
  } else if (const auto rc = openOutput(run, kind); rc != ResultCode::kOk) {
    return rc;
  }

  const std::uint8_t* headerBytes = nullptr;
  std::int32_t headerLength = 0;
  if (const auto rc =
          container::writeHeader(run.job->engine, run.key, storeName, run.userData, run.userLength,
                                 run.pieceSize, run.tag, headerBytes, headerLength);
      rc != ResultCode::kOk) {
    return rc;
  }
  return writePlain(run.output, std::span(headerBytes, static_cast<std::size_t>(headerLength)));
}

// Reads the first bytes and, when they begin a header longer than that first read, the rest
// of the header as well: the header reader needs the whole header in one buffer.
ResultCode readHeaderBytes(Run& run, std::int32_t& count) {
  const settings::RunSettings& settings = settingsOf(run);
  const std::uint32_t firstRead = recordBufferSize(run);
  // Room for the largest acceptable header and one chunk behind it.
  const std::uint32_t areaSize =
      container::kMaxFixedLength + container::kNameBufferSize + firstRead + kChunkSize;
  run.headerArea = static_cast<std::uint8_t*>(
      pool::poolAlloc(run.job->pool, static_cast<std::int32_t>(areaSize)));
  if (run.headerArea == nullptr) return ResultCode::kBzMemError;

  std::uint32_t got = readBytes(run.reader, std::span(run.headerArea, firstRead));
  if (!run.reader.failed && !run.reader.atEnd && got >= container::kFixedHeaderSize) {
    // Read on past the claimed end as well: data behind the header must not look absent
    // merely because the read stopped where the header does.
    const std::uint32_t claimed =
        container::claimedHeaderLength(std::span<const std::uint8_t, container::kFixedHeaderSize>(
            run.headerArea, container::kFixedHeaderSize));
    if (claimed >= got) {
      const std::uint32_t target = std::min(claimed + kChunkSize, areaSize);
      got += readBytes(run.reader, std::span(run.headerArea + got, target - got));
    }
  }
  if (run.reader.failed || platform::current().error(run.input)) {
    trace::trace(settingsOf(run), "Fehler Eingabe 1\n");
    return ResultCode::kReadError;
  }
  if (settings.loopTrace == 2) {
    trace::trace(settingsOf(run),
                 run.reader.atEnd ? "EOF am Anfang ist da\n" : "EOF am Anfang ist nicht da\n");
  }
  if (settings.traceLevel >= 1) {
    trace::trace(settingsOf(run), "Lesen Anfang %ld\n", static_cast<long>(got));
    if (settings.traceLevel >= 2)
      trace::hexTraceDump(settingsOf(run), run.headerArea, static_cast<std::int32_t>(got));
  }
  count = static_cast<std::int32_t>(got);
  return ResultCode::kOk;
}

ResultCode checkHeader(Run& run) {
  // Bytes that turn out not to be a header are packed: they must still be there.
  run.reader.keepStart = run.direction == Direction::kDecide;
  std::int32_t count = 0;
  if (const auto rc = readHeaderBytes(run, count); rc != ResultCode::kOk) return rc;
  const ResultCode rc = container::readHeader(
      run.job->engine, run.key, run.headerArea, count, run.storedName.data(), run.userData,
      static_cast<std::int32_t>(recordBufferSize(run)), run.userLength, run.tag);
  // A missing key is reported only for a sound header, whose data lies ready behind it.
  if (rc == ResultCode::kOk || rc == ResultCode::kKeyMissing) {
    run.headerData = run.headerArea;
    run.headerDataLength = count;
    run.reader.keepStart = false;
  }
  return rc;
}

// The next slice of the data behind the header, at most one offer long.
std::int32_t takeHeaderData(Run& run) {
  const auto length =
      std::min(run.headerDataLength, static_cast<std::int32_t>(recordBufferSize(run)));
  run.offer = run.headerData;
  run.headerData += length;
  run.headerDataLength -= length;
  return length;
}

void printStoredHeader(const Run& run) {
  trace::trace(settingsOf(run), "Rueckgabe-Daten aus Kopf\n");
  // Name and user data come from the packed file: their control bytes are shown, not obeyed.
  trace::trace(settingsOf(run), "  Filename: %s\n",
               common::escapeForTerminal(run.storedName.data(), true).c_str());
  trace::trace(
      settingsOf(run), "  Userdata(%ld): %s\n", static_cast<long>(run.userLength),
      common::escapeForTerminal(std::string_view(reinterpret_cast<const char*>(run.userData),
                                                 static_cast<std::size_t>(run.userLength)),
                                false)
          .c_str());
  trace::trace(settingsOf(run), "  Mode=%c Type=%c Ursprung=%c Format=%c\n",
               container::letterOf(run.tag.mode), container::letterOf(run.tag.type), run.tag.origin,
               run.tag.format);
}

ResultCode startUnpacking(Run& run) {
  const settings::RunSettings& settings = settingsOf(run);
  run.loopDirection = container::EngineDirection::kUnpack;
  run.pair =
      codes::findCodePair(run.tag.origin, run.tag.format, run.localSystem, run.requestedFormat);
  if (run.pair == nullptr) return ResultCode::kInternalError1;
  if (settings.printNames == 1) printStoredHeader(run);
  // The data behind the header is offered first, even when it is empty (bb_data refuses 0).
  run.count = takeHeaderData(run);

  if (writesNothing(run)) return keyForUnpacking(run);
  if (settings.useStdout) {
    if (const auto rc = keyForUnpacking(run); rc != ResultCode::kOk) return rc;
    run.output = standardOutput(run);
    run.outputIsStdout = true;
    return openWriter(run.writer, run.output, settingsOf(run), run.job->pool);
  }
  if (run.outputName[0] != '\0') {
    resolve(run.outputName, run.outputPath);
  } else {
    if (run.storedName[0] == '\0') return ResultCode::kOutputNameMissing;
    run.nameFromHeader = true;
    // Only the last component: a stored name never places the file outside the current
    // directory.
    const char* component = lastComponent(run.storedName.data(), "\\/:");
    if (component[0] == '\0' || std::strcmp(component, ".") == 0 ||
        std::strcmp(component, "..") == 0) {
      return ResultCode::kOutputNameMissing;
    }
    resolve(component, run.outputPath);
  }
  platform::PathKind kind = platform::PathKind::kMissing;
  if (const auto rc = checkOutput(run, kind); rc != ResultCode::kOk) return rc;
  if (const auto rc = keyForUnpacking(run); rc != ResultCode::kOk) return rc;
  if (const auto rc = openOutput(run, kind); rc != ResultCode::kOk) return rc;
  return openWriter(run.writer, run.output, settingsOf(run), run.job->pool);
}

// A listing needs no key: the header reader's "Key is missing" only says that one would be.
ResultCode listContents(Run& run, ResultCode headerResult) {
  if (headerResult != ResultCode::kOk && headerResult != ResultCode::kKeyMissing) {
    return headerResult;
  }
  ListedHeader header;
  header.name = run.storedName.data();
  header.userData = std::span(run.userData, static_cast<std::size_t>(run.userLength));
  header.tag = run.tag;
  header.keyNeeded = headerResult == ResultCode::kKeyMissing;
  // The engine's buffers are not needed for a walk that runs no stage.
  (void)run.job->engine.releaseBuffers();
  const std::span<const std::uint8_t> firstData(run.headerData,
                                                static_cast<std::size_t>(run.headerDataLength));
  ListedFile unused;
  ListedFile& listed = run.hooks->listing != nullptr ? *run.hooks->listing : unused;
  return listIntoRecord(run.job->engine, header, firstData, run.reader, listed);
}

// Opening the input, then the header check or the packing start. With the direction decided
// by content, an input without a header is packed.
ResultCode start(Run& run) {
  if (const auto rc = openInput(run); rc != ResultCode::kOk) return rc;
  if (run.direction == Direction::kPack) return startPacking(run);
  ResultCode rc = checkHeader(run);
  if (run.direction == Direction::kList) return listContents(run, rc);
  // A packed file that needs the key still to be asked for: it is asked for once the output
  // has passed its checks.
  if (rc == ResultCode::kKeyMissing && run.keyRequest != nullptr && run.key == nullptr) {
    run.keyPending = true;
    rc = ResultCode::kOk;
  }
  if (rc == ResultCode::kOk) return startUnpacking(run);
  if (run.direction != Direction::kDecide ||
      (rc != ResultCode::kHeaderDataWrong && rc != ResultCode::kHeaderTooShort)) {
    return rc;
  }
  // The rejected header's letters say nothing about this input: it is packed exactly as -c
  // would pack it, from the bytes the check has already read (a FIFO gives them only once).
  (void)run.job->engine.releaseBuffers();
  run.tag = run.packingTag;
  run.direction = Direction::kPack;
  releaseHeaderArea(run);
  if (!rewindReader(run.reader)) {
    closeInput(run);
    if (const auto reopened = openInput(run); reopened != ResultCode::kOk) return reopened;
  }
  return startPacking(run);
}

bool recordStream(const Run& run) { return run.tag.type != container::Type::kBytes; }

ResultCode writeBlockOutput(std::span<const std::uint8_t> bytes, void* stream) {
  return writePlain(static_cast<std::FILE*>(stream), bytes);
}

ResultCode dropBlockOutput(std::span<const std::uint8_t> /*bytes*/, void* /*stream*/) {
  return ResultCode::kOk;
}

ResultCode loop(Run& run) {
  const platform::Platform& os = platform::current();
  const settings::RunSettings& settings = settingsOf(run);
  const std::span<std::uint8_t> workBuffer(run.inputBuffer,
                                           recordBufferSize(run) + kWorkBufferExtra);
  bool moreInput = true;
  run.loopRan = true;
  startProgress(run.progress, settingsOf(run), run.inputMetadataKnown && run.inputMetadata.regular,
                run.inputMetadata.size, run.hooks->progress);
  const bool drops = writesNothing(run);
  const bool sizeKnown = run.inputMetadataKnown && run.inputMetadata.regular;
  run.job->engine.planWorkers({run.loopDirection, recordStream(run) ? finishRecordBlock : nullptr,
                               run.pair, drops ? dropBlockOutput : writeBlockOutput, run.output,
                               sizeKnown ? static_cast<std::int64_t>(run.inputMetadata.size) : -1});
  const bool wholeBlocks = run.job->engine.handsOutFinishedBlocks();
  // With block workers the engine's writer thread owns the output stream until the data ends.
  const bool engineWrites = run.job->engine.engineWritesOutput();
  for (;;) {
    noteProgress(run.progress, bytesConsumed(run.reader));
    if (run.reader.failed || os.error(run.input)) return ResultCode::kReadError;
    if (!engineWrites && !drops && os.error(run.output)) return ResultCode::kWriteError;
    if (run.reader.atEnd) moreInput = false;

    // A piece not yet taken is offered again unchanged, also after the end of the input.
    if (run.count == kTakenMarker) {
      if (run.headerDataLength > 0) {
        run.count = takeHeaderData(run);
      } else if (!moreInput) {
        run.count = kEndOfInput;
      } else {
        run.offer = run.inputBuffer;
        const ResultCode rc =
            recordStream(run) && run.loopDirection == container::EngineDirection::kPack
                ? readRecord(run.reader, workBuffer, run.tag.origin, run.requestedFormat, run.count)
                : readChunk(run.reader, workBuffer, run.count);
        if (rc != ResultCode::kOk) return rc;
        if (run.count == kEndOfInput) moreInput = false;
      }
    }

    std::uint8_t* output = nullptr;
    std::int32_t outputLength = kOutputRequest;
    const std::int32_t offered = run.count;
    const ResultCode rc =
        container::bb_data(run.job->engine, run.offer, run.count, output, outputLength);
    if (settings.loopTrace != 0) {
      noteExchange(settings, run.statistics, {offered, kOutputRequest, run.count, outputLength});
    }
    if (rc != ResultCode::kOk) return rc;
    if (outputLength == kEndOfData) break;

    if (drops) continue;
    if (recordStream(run) && run.loopDirection == container::EngineDirection::kUnpack &&
        !wholeBlocks) {
      if (outputLength >= 1) {
        if (const auto wrc = writeRecord(
                run.writer, std::span(output, static_cast<std::size_t>(outputLength)), run.pair);
            wrc != ResultCode::kOk) {
          return wrc;
        }
      }
    } else if (outputLength >= 1) {
      if (const auto wrc =
              writePlain(run.output, std::span(output, static_cast<std::size_t>(outputLength)));
          wrc != ResultCode::kOk) {
        return wrc;
      }
    }
  }
  if (drops) return ResultCode::kOk;
  // A write error that a buffer still hides shows at the flush.
  if (const auto rc = flushWriter(run.writer); rc != ResultCode::kOk) return rc;
  if (os.flush(run.output) != 0 || os.error(run.output)) return ResultCode::kWriteError;
  return ResultCode::kOk;
}

// Moves the finished temporary file to the output name. Without -o nothing that appeared
// under the name meanwhile is replaced; with -o the replacement is one atomic rename. Once the
// output is in place the run has succeeded, so from the moment before the rename on, no signal
// may report it as failed: the watcher holds them until it hears the outcome.
ResultCode commitOutput(Run& run) {
  const platform::Platform& os = platform::current();
  ResultCode rc = ResultCode::kOk;
  noteTemp(run, TempEvent::kHold);
  if (run.overwrite) {
    if (!os.renameReplace(run.tempPath.data(), run.outputPath.data())) {
      rc = ResultCode::kRenameError;
    }
  } else if (!os.renameNoReplace(run.tempPath.data(), run.outputPath.data())) {
    if (os.exists(run.outputPath.data())) {
      (void)os.remove(run.tempPath.data());
      rc = ResultCode::kOutputExists;
    } else {
      rc = ResultCode::kRenameError;  // the temporary file keeps the complete output
    }
  }
  noteTemp(run, rc == ResultCode::kOk ? TempEvent::kRenamed : TempEvent::kReleased);
  return rc;
}

ResultCode finish(Run& run, ResultCode rc) {
  const platform::Platform& os = platform::current();
  endProgress(run.progress);
  // A failure outside the engine comes after every block a worker already has; one of those
  // failing decides instead. A failed write comes first: no later block would be reached.
  if (rc != ResultCode::kOk && rc != ResultCode::kWriteError)
    rc = run.job->engine.settleWorkers(rc);
  if (run.loopRan && run.statistics.repeats != 0) {
    trace::trace(settingsOf(run), "fin=%8ld einvs=%8ld ausvs=%8ld einns=%8ld ausns=%8ld\n",
                 run.statistics.repeats, static_cast<long>(run.statistics.last[0]),
                 static_cast<long>(run.statistics.last[1]),
                 static_cast<long>(run.statistics.last[2]),
                 static_cast<long>(run.statistics.last[3]));
  }
  (void)run.job->engine.releaseBuffers();
  closeInput(run);
  // On a stream nothing is taken back: the records handed out before a failure are written.
  if (rc != ResultCode::kOk && writesStream(run)) (void)flushWriter(run.writer);
  closeWriter(run.writer);
  if (rc == ResultCode::kOk && run.tempCreated) {
    if (copiesMetadata(run)) {
      copyInputMetadata(run);
    } else {
      // The temporary file was private while written; now it gets a new file's mode.
      (void)os.setPermissions(run.output, os.creationMode());
    }
  }
  if (run.output != nullptr && !run.outputIsStdout) {
    if (os.close(run.output) != 0 && rc == ResultCode::kOk) rc = ResultCode::kWriteError;
  }
  run.output = nullptr;
  pool::poolFree(run.job->pool, run.inputBuffer);
  pool::poolFree(run.job->pool, run.userData);
  run.inputBuffer = nullptr;
  run.userData = nullptr;

  if (!writesNothing(run)) {
    copyText(run.inputName, kNameCapacity, run.inputPath.data());
    copyText(run.outputName, kNameCapacity, run.outputPath.data());
  }

  if (rc == ResultCode::kOk) {
    if (run.tempCreated) rc = commitOutput(run);
    if (rc == ResultCode::kOk && run.nameFromHeader) rc = ResultCode::kOkNameFromHeader;
  } else if (run.tempCreated) {
    (void)os.remove(run.tempPath.data());
    noteTemp(run, TempEvent::kReleased);
  }
  return rc;
}

}  // namespace

void makeTagBlock(char* tagBlock, bool keyed, char formatLetter, const char* userData,
                  std::size_t userDataLength) {
  tagBlock[0] = 'R';                // record stream
  tagBlock[1] = keyed ? 'B' : 'C';  // compressed and encrypted, or compressed
  tagBlock[2] = 'W';                // origin: this system
  tagBlock[3] = formatLetter;
  const std::size_t length = std::min(userDataLength, kMaxUserData);
  if (length > 0) std::memmove(tagBlock + kTagLetters, userData, length);
  tagBlock[kTagLetters + length] = '\0';
}

std::int32_t fittedPieceSize(std::int32_t pieceSize, std::uint32_t blockSize) {
  if (static_cast<std::uint32_t>(pieceSize) >= blockSize) {
    return static_cast<std::int32_t>(blockSize / 2 - 16);
  }
  return pieceSize;
}

bool makeTempName(const char* outputPath, char* tempPath, std::size_t capacity) {
  const std::size_t directoryLength = common::directoryLength(outputPath);
  if (directoryLength + sizeof kTempName > capacity) return false;
  std::memcpy(tempPath, outputPath, directoryLength);
  std::memcpy(tempPath + directoryLength, kTempName, sizeof kTempName);
  return true;
}

ResultCode runJob(Job& job, Direction direction, char* inputName, char* outputName, const char* key,
                  const char* tagBlock, bool overwrite, std::int32_t pieceSize,
                  const KeyRequest* keyRequest, const RunHooks& hooks) {
  Run run;
  run.job = &job;
  run.hooks = &hooks;
  run.direction = direction;
  run.inputName = inputName;
  run.outputName = outputName;
  run.key = key;
  run.keyRequest = keyRequest;
  run.overwrite = overwrite;
  run.pieceSize = pieceSize;

  ResultCode rc = prepare(run, tagBlock);
  if (rc == ResultCode::kOk) rc = start(run);
  if (rc == ResultCode::kOk && direction != Direction::kList) rc = loop(run);
  return finish(run, rc);
}

}  // namespace job
