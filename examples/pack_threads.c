/* Packs and unpacks one file through libkrvc on several threads at once, each thread with its
 * own job and its own options, and checks that every round trip gives back the file's bytes.
 * With a second name it also packs the file into that file as `krvc -c -o` would.
 *
 *   cc pack_threads.c $(pkg-config --cflags --libs krvc) -pthread -o pack_threads
 *   ./pack_threads report.txt [report.txt.krvc]
 *
 * Exits with 0 when every round trip came back the same, else with the first failure's code
 * (or 1 for a difference). */
#include <krvc/krvc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The bytes of a whole file or of a packed stream, in memory. */
typedef struct {
  unsigned char* data;
  size_t size;
  size_t capacity;
  size_t read_at; /* how far krvc has read it */
} buffer;

static ptrdiff_t read_buffer(void* user, void* into, size_t capacity) {
  buffer* from = (buffer*)user;
  size_t left = from->size - from->read_at;
  size_t count = left < capacity ? left : capacity;
  memcpy(into, from->data + from->read_at, count);
  from->read_at += count;
  return (ptrdiff_t)count;
}

static int write_buffer(void* user, const void* data, size_t size) {
  buffer* to = (buffer*)user;
  if (to->size + size > to->capacity) {
    size_t capacity = to->capacity ? to->capacity : 65536;
    while (capacity < to->size + size) capacity *= 2;
    unsigned char* grown = (unsigned char*)realloc(to->data, capacity);
    if (!grown) return 1; /* the job ends with KRVC_WRITE_ERROR */
    to->data = grown;
    to->capacity = capacity;
  }
  memcpy(to->data + to->size, data, size);
  to->size += size;
  return 0;
}

/* What one thread does: its settings, and what came of them. */
typedef struct {
  const char* key; /* NULL: compress only */
  int workers;
  int piece_size;
  int size_set;
  const buffer* input;
  int result;
  size_t packed_size;
  int same;
} round_trip;

enum { kRounds = 3 };

/* Runs one job of `options` from `from` into `to`. */
static int run(const krvc_options* options, buffer* from, buffer* to) {
  krvc_job* job = NULL;
  int rc = krvc_job_create(options, &job);
  if (rc == KRVC_OK) rc = krvc_job_run_stream(job, read_buffer, from, write_buffer, to);
  krvc_job_destroy(job);
  return rc;
}

static void* pack_and_unpack(void* argument) {
  round_trip* trip = (round_trip*)argument;
  krvc_options options;
  krvc_options_init(&options, sizeof options);
  options.key = trip->key;
  options.workers = trip->workers;
  options.piece_size = trip->piece_size;
  options.size_set = trip->size_set;
  trip->same = 1;
  for (int round = 0; round < kRounds && trip->result == KRVC_OK && trip->same; ++round) {
    buffer input = *trip->input; /* a reader of its own over the shared bytes */
    buffer packed = {NULL, 0, 0, 0};
    buffer unpacked = {NULL, 0, 0, 0};
    input.read_at = 0;
    options.direction = KRVC_PACK;
    trip->result = run(&options, &input, &packed);
    if (trip->result == KRVC_OK) {
      options.direction = KRVC_UNPACK;
      trip->result = run(&options, &packed, &unpacked);
    }
    trip->packed_size = packed.size;
    trip->same = trip->result == KRVC_OK && unpacked.size == input.size &&
                 (input.size == 0 || memcmp(unpacked.data, input.data, input.size) == 0);
    free(packed.data);
    free(unpacked.data);
  }
  return NULL;
}

static int read_file(const char* path, buffer* into) {
  FILE* file = fopen(path, "rb");
  if (!file) return KRVC_OPEN_INPUT_ERROR;
  unsigned char chunk[65536];
  size_t count;
  int rc = KRVC_OK;
  while (rc == KRVC_OK && (count = fread(chunk, 1, sizeof chunk, file)) > 0)
    if (write_buffer(into, chunk, count) != 0) rc = KRVC_BZ_MEM_ERROR;
  if (ferror(file)) rc = KRVC_READ_ERROR;
  fclose(file);
  return rc;
}

static int fail(const char* what, int rc) {
  fprintf(stderr, "%s: %d = %s\n", what, rc,
          krvc_result_message(rc) ? krvc_result_message(rc) : "?");
  return rc;
}

/* Packs `input_path` into `packed_path` with every rule of the command line, then lists it. */
static int pack_file(const char* input_path, const char* packed_path) {
  krvc_options options;
  krvc_options_init(&options, sizeof options);
  options.direction = KRVC_PACK;
  options.overwrite = 1;
  krvc_job* job = NULL;
  int rc = krvc_job_create(&options, &job);
  char used[260];
  krvc_listing listing;
  listing.size = sizeof listing;
  if (rc == KRVC_OK) rc = krvc_job_run_files(job, input_path, packed_path, used, sizeof used);
  if (rc == KRVC_OK) rc = krvc_job_list_file(job, used, &listing);
  krvc_job_destroy(job);
  if (rc != KRVC_OK) return fail(packed_path, rc);
  printf("packed into %s: name %s, mode %c, %lu blocks in %llu pieces\n", used, listing.name,
         listing.mode, (unsigned long)listing.blocks, (unsigned long long)listing.pieces);
  return KRVC_OK;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s file [packed-file]\n", argv[0]);
    return KRVC_PARAMETERS_WRONG;
  }
  buffer input = {NULL, 0, 0, 0};
  int rc = read_file(argv[1], &input);
  if (rc != KRVC_OK) return fail(argv[1], rc);
  printf("libkrvc %s, %s: %lu bytes\n", krvc_version_string(), argv[1], (unsigned long)input.size);

  /* Keys, worker counts, piece sizes and size sets differ from thread to thread. */
  round_trip trips[] = {
      {NULL, 1, 2028, 4, &input, KRVC_OK, 0, 0},
      {"first key", 2, 512, 4, &input, KRVC_OK, 0, 0},
      {NULL, 0, 32768, 2, &input, KRVC_OK, 0, 0},
      {"another key of some length", 4, 1000, 3, &input, KRVC_OK, 0, 0},
  };
  enum { kThreads = sizeof trips / sizeof trips[0] };
  pthread_t threads[kThreads];
  int started = 0;
  for (; started < kThreads; ++started)
    if (pthread_create(&threads[started], NULL, pack_and_unpack, &trips[started]) != 0) break;
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  if (started < kThreads) rc = fail("pthread_create", KRVC_INTERNAL_ERROR_1);

  int exit_code = rc;
  for (int i = 0; i < started; ++i) {
    const round_trip* trip = &trips[i];
    printf(
        "thread %d: %s, %d workers, pieces of %d, size set %d: %d rounds of %lu bytes -> "
        "%lu packed -> %s\n",
        i, trip->key ? "key" : "no key", trip->workers, trip->piece_size, trip->size_set, kRounds,
        (unsigned long)input.size, (unsigned long)trip->packed_size,
        trip->result != KRVC_OK ? "failed"
        : trip->same            ? "the same bytes"
                                : "DIFFERENT");
    if (trip->result != KRVC_OK) {
      fail("thread", trip->result);
      if (exit_code == KRVC_OK) exit_code = trip->result;
    } else if (!trip->same && exit_code == KRVC_OK) {
      exit_code = 1;
    }
  }
  free(input.data);
  if (exit_code == KRVC_OK && argc == 3) exit_code = pack_file(argv[1], argv[2]);
  return exit_code;
}
