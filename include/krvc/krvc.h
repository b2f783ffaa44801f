/* krvc: packs one file into a packed file (records cut at line ends, bzip2 blocks, Blowfish
 * with a key) and unpacks it again, converting host text through the built-in code tables.
 *
 * Every function may be called from any thread. Jobs on different handles may run at the same
 * time; one handle runs one job at a time. Nothing needs initialising first, and by default the
 * library prints nothing: traces, progress and the key prompt reach the caller only through the
 * callbacks in krvc_options.
 *
 * Every function that can fail returns a krvc_result, with the numbers of the command line's
 * result table: a bad argument (a null pointer, an option out of range) gives what the command
 * line gives for the same mistake, and never a crash. */
#ifndef KRVC_KRVC_H
#define KRVC_KRVC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KRVC_BUILDING_LIBRARY) && defined(__GNUC__)
#define KRVC_API __attribute__((visibility("default")))
#else
#define KRVC_API
#endif

/* The version of this header; krvc_version() gives the library's. */
#define KRVC_VERSION_MAJOR 1
#define KRVC_VERSION_MINOR 0
#define KRVC_VERSION_PATCH 4
#define KRVC_VERSION_NUMBER \
  (KRVC_VERSION_MAJOR * 10000 + KRVC_VERSION_MINOR * 100 + KRVC_VERSION_PATCH)
#define KRVC_VERSION_STRING "1.0.4"

/* KRVC_VERSION_NUMBER of the library that is linked. */
KRVC_API int krvc_version(void);
/* KRVC_VERSION_STRING of the library that is linked; a static text. */
KRVC_API const char* krvc_version_string(void);

/* The command line's result table. 1 to 4 and -1 to -9 are bzip2's own status codes. */
typedef enum krvc_result {
  KRVC_OK = 0,
  KRVC_BZ_RUN_OK = 1,
  KRVC_BZ_FLUSH_OK = 2,
  KRVC_BZ_FINISH_OK = 3,
  KRVC_BZ_STREAM_END = 4,
  KRVC_PARAMETERS_WRONG = 5,
  KRVC_WRONG_FUNCTION = 6,
  KRVC_READ_ERROR = 7,
  KRVC_WRITE_ERROR = 8,
  KRVC_INTERNAL_ERROR_1 = 9,
  KRVC_CRYPT_READ_ERROR = 10,
  KRVC_CRYPT_WRITE_ERROR = 11,
  KRVC_KEY_WRONG = 12,
  KRVC_INPUT_TOO_LONG = 13,
  KRVC_INPUT_TOO_SHORT = 14,
  KRVC_BLOCK_COUNTER_WRONG = 15,
  KRVC_HEADER_DATA_WRONG = 16,
  KRVC_OPEN_PARAMETERS_WRONG = 17,
  KRVC_DATA_BLOCK_INCONSISTENT = 18,
  KRVC_KEY_MISSING = 19,
  KRVC_KEY_LENGTH_WRONG = 20,
  KRVC_OK_NAME_FROM_HEADER = 21, /* success: the output was named after the stored name */
  KRVC_OUTPUT_EXISTS = 22,
  KRVC_FILENAME_WRONG = 23,
  KRVC_HEADER_TOO_SHORT = 24,
  KRVC_STDIN_NEEDS_DIRECTION = 25,
  KRVC_STDIN_IS_TERMINAL = 26,
  KRVC_STDOUT_IS_TERMINAL = 27,
  KRVC_OUTPUT_NAME_MISSING = 28,
  KRVC_OPEN_INPUT_ERROR = 30,
  KRVC_OPEN_OUTPUT_ERROR = 31,
  KRVC_RENAME_ERROR = 32,
  KRVC_BZ_SEQUENCE_ERROR = -1,
  KRVC_BZ_PARAM_ERROR = -2,
  KRVC_BZ_MEM_ERROR = -3, /* also every failed memory request of krvc's own */
  KRVC_BZ_DATA_ERROR = -4,
  KRVC_BZ_DATA_ERROR_MAGIC = -5,
  KRVC_BZ_IO_ERROR = -6,
  KRVC_BZ_UNEXPECTED_EOF = -7,
  KRVC_BZ_OUTBUFF_FULL = -8,
  KRVC_BZ_CONFIG_ERROR = -9
} krvc_result;

/* The fixed message of a code in the table, a static text; NULL for any other value (21 is
 * success and has none). */
KRVC_API const char* krvc_result_message(int code);

typedef enum krvc_direction {
  KRVC_PACK = 1,   /* -c */
  KRVC_UNPACK = 2, /* -d */
  KRVC_DECIDE = 3, /* neither: unpack a packed file, pack anything else */
  KRVC_TEST = 5    /* -v: unpack with every check and write nothing */
} krvc_direction;

/* Called with the text the command line writes to standard error for the trace switches
 * (trace_level, loop_trace, key_trace, bzip_verbosity), piece by piece in order: joined, the
 * pieces are those bytes. `text` lives until the call returns. */
typedef void (*krvc_message_fn)(void* user, const char* text, size_t length);

/* Called now and then while a job runs with the input bytes done so far, and with the input's
 * size where it is known (total_known nonzero). Not called while a trace switch is on. */
typedef void (*krvc_progress_fn)(void* user, uint64_t done, uint64_t total, int total_known);

/* Asks for the key (what -k - does on the command line), once the job knows that it needs
 * one: always when packing, when unpacking only for a file that was packed with a key.
 * `packing` is nonzero when the key will encrypt (a caller that asks a person should have it
 * typed twice). Writes the key, zero-terminated, into `key` (`capacity` bytes) and returns
 * KRVC_OK, or any other krvc_result, which ends the job with that code. The library wipes
 * the buffer after the job. */
typedef int (*krvc_key_fn)(void* user, char* key, size_t capacity, int packing);

/* What happens to the temporary file of a named output, for a caller that removes it when the
 * process is interrupted: the library itself installs no signal handler. */
typedef enum krvc_temp_event {
  KRVC_TEMP_HOLD = 1,    /* the file is about to be created or renamed: a caller holds the
                            signals that would remove it until the next event */
  KRVC_TEMP_CREATED = 2, /* the file `path` exists now and holds the output being written */
  KRVC_TEMP_RENAMED = 3, /* it was renamed into place: the job has succeeded, whatever comes */
  KRVC_TEMP_RELEASED = 4 /* the job has no file to remove any more: it was not created, it was
                            removed, or a failed rename (32) keeps it with the whole output */
} krvc_temp_event;

/* Called on the job's thread with a krvc_temp_event; `path` is the file's full path for
 * KRVC_TEMP_CREATED and NULL otherwise, and lives until the call returns. */
typedef void (*krvc_temp_fn)(void* user, int event, const char* path);

/* Everything the command line can set. Fill it with krvc_options_init first, then change
 * what differs: later versions may add fields at the end, and `size` tells which are there. */
typedef struct krvc_options {
  size_t size;           /* sizeof(krvc_options), set by krvc_options_init */
  int direction;         /* krvc_direction; default KRVC_DECIDE */
  const char* key;       /* NULL: no key (-k key). 4 to 56 characters, else 20 */
  const char* user_data; /* NULL or 1 to 256 characters, stored when packing (-u) */
  int piece_size;        /* 256 to 32768, default 2028 (-b) */
  char data_format;      /* 0 none, or 'T' 'D' 'O' 'M' 'R' 'B' (-text -textde -textdedos -textdos
                            -rec -bin) */
  int size_set;          /* 1 to 4, default 4 (-ts) */
  int workers;           /* 0 every CPU the process may run on, 1 none, 2 to 64 (-tj); default 0 */
  int bzip_block_size;   /* 1 to 9, default 9 (-tb) */
  int bzip_work_factor;  /* 0 to 250, default 30 (-tw) */
  int overwrite;         /* files only: replace an existing output (-o) */
  int print_names;       /* 0 or 1 (-tp): the names used go to `message` */
  int trace_level;       /* 0 to 2 (-ta) */
  int loop_trace;        /* 0 to 2 (-tc) */
  int key_trace;         /* 0 or 1 (-tk) */
  int bzip_verbosity;    /* 0 to 4 (-tv) */
  krvc_message_fn message; /* NULL: traces are dropped */
  void* message_user;
  krvc_progress_fn progress; /* NULL: no progress */
  void* progress_user;
  krvc_key_fn ask_key; /* NULL: only `key` counts. Set together with `key`: 5 */
  void* ask_key_user;
  /* Later additions: an older program's record ends above them, and they then count as 0. */
  int late_key_check;     /* nonzero: a key of any length is taken (cut at 63 characters), and
                             the run refuses a wrong length with 20 where the command line does */
  int names_by_caller;    /* nonzero: print_names leaves out the names used at the end of a run;
                             krvc_job_run and krvc_job_list give them to the caller */
  krvc_temp_fn temp_file; /* NULL: nobody is told of the temporary file */
  void* temp_file_user;
} krvc_options;

/* Fills `options` with the defaults, those of a command line without switches, and sets its
 * `size`. `size` is sizeof(krvc_options) as the caller was compiled: no byte beyond it is
 * written, so that a program built with an older, smaller record is safe with a newer library.
 * Returns KRVC_OK, or 5 (nothing written) for NULL or a size below the first version's
 * record, which ends at `ask_key_user`. */
KRVC_API int krvc_options_init(krvc_options* options, size_t size);

typedef struct krvc_job krvc_job;

/* Checks `options` as the command line checks its switches (5 for a value out of range, 20 for
 * a key of the wrong length) and creates a job that runs with them; `*job` is NULL on
 * failure. The options, the key and the user data are copied: the caller may free them. */
KRVC_API int krvc_job_create(const krvc_options* options, krvc_job** job);

/* Releases the job and everything it holds, the copy of the key wiped. NULL is allowed. Not
 * while one of the job's functions runs. */
KRVC_API void krvc_job_destroy(krvc_job* job);

/* Reads up to `capacity` bytes into `buffer`; returns how many, 0 at the end of the input,
 * or a negative value for a read error (the job then ends with 7). */
typedef ptrdiff_t (*krvc_read_fn)(void* user, void* buffer, size_t capacity);
/* Writes all `size` bytes; returns 0, or nonzero for a write error (the job ends with 8). */
typedef int (*krvc_write_fn)(void* user, const void* data, size_t size);

/* Runs the job from `read` to `write`, as the command line does with -stdin and -stdout: a
 * packed stream stores the name "_stdin_", and an unpacked one is written whatever name is
 * stored. KRVC_TEST needs no `write` (it may be NULL). Returns KRVC_OK or the failure's code;
 * after a failure the bytes written so far are not a whole output. */
KRVC_API int krvc_job_run_stream(krvc_job* job, krvc_read_fn read, void* read_user,
                                 krvc_write_fn write, void* write_user);

/* Runs the job from the file `input_path` to `output_path` with every rule of the command line
 * `krvc [-c|-d] input output`: the output is written to a temporary file beside it and renamed
 * into place only when the job succeeded, an existing output is replaced only with
 * `overwrite`, the input's permissions and times go to the output, and packing stores the
 * input's name. `output_path` NULL (or "") takes the command line's default output name: the
 * stored name when unpacking, so far as it may go where the command line lets it. When
 * `used_output` is not NULL, the full path of the output is written into it, zero-terminated,
 * if it fits in `used_capacity` bytes (260 always suffice). Returns KRVC_OK,
 * KRVC_OK_NAME_FROM_HEADER or the failure's code; after a failure no output is left. */
KRVC_API int krvc_job_run_files(krvc_job* job, const char* input_path, const char* output_path,
                                char* used_output, size_t used_capacity);

/* Runs the job from a file or a stream to a file or a stream, with the rules of both functions
 * above for each end. The input is the file `input_path` when `read` is NULL, else what `read`
 * delivers (`input_path` then NULL). The output is the file `output_path`, or what `write`
 * receives (`output_path` then NULL or ""), or, with neither and a named input, the default
 * name; a stream input needs an output, and KRVC_TEST takes no output name and ignores `write`.
 * Anything else gives 5. `used_input` and `used_output`, when not NULL, receive as in
 * krvc_job_run_files the full paths of the input and the output, "" for a stream; a test leaves
 * both as given. Returns KRVC_OK, KRVC_OK_NAME_FROM_HEADER or the failure's code. */
KRVC_API int krvc_job_run(krvc_job* job, const char* input_path, krvc_read_fn read, void* read_user,
                          const char* output_path, krvc_write_fn write, void* write_user,
                          char* used_input, size_t used_input_capacity, char* used_output,
                          size_t used_output_capacity);

/* The most user data a header may hold for a job of size set 4; one that krvc wrote holds at
 * most 256 bytes. */
#define KRVC_MAX_STORED_USER_DATA 32773

/* What a packed file's header says and how its data section is framed (-l). The caller sets
 * `size` to sizeof(krvc_listing) before the call: the library writes no byte beyond it, so the
 * record may grow at its end in later versions. */
typedef struct krvc_listing {
  size_t size;    /* sizeof(krvc_listing), set by the caller; below the first version's: 5 */
  char name[257]; /* stored name, zero-terminated */
  unsigned char user_data[256];
  size_t user_data_length;
  char type; /* the tag's letters as stored */
  char mode; /* 'B' encrypted, 'C' compressed only */
  char origin;
  char format;
  int version;            /* format version read */
  int ebcdic_header;      /* nonzero: the header was in EBCDIC */
  int header_length;      /* bytes of the header */
  int key_needed;         /* nonzero: unpacking needs a key */
  uint32_t blocks;        /* data blocks */
  uint64_t pieces;        /* pieces of packed output */
  uint32_t largest_block; /* longest packed payload of one block, in bytes */
  /* Later additions: an older program's record ends above them and gets none of them. */
  int header_read;               /* nonzero: the fields from `name` to `key_needed` are filled, also
                                    when the data section then failed */
  uint64_t data_bytes;           /* bytes behind the header: pieces, their headers and 0x15 bytes */
  char version_text[16];         /* the format version as -l prints it, zero-terminated */
  size_t user_data_stored;       /* bytes of user data in the header, more than `user_data` holds
                                    only in a file that krvc did not write */
  unsigned char* user_data_all;  /* set by the caller, or NULL: receives as much of the stored
                                    user data as fits */
  size_t user_data_all_capacity; /* set by the caller: bytes at user_data_all */
} krvc_listing;

/* Lists the packed stream that `read` delivers into `listing`, without a key and without
 * decompressing anything, with the job's size set. Returns KRVC_OK or the code unpacking
 * would report for the header or the framing of the data section. */
KRVC_API int krvc_job_list_stream(krvc_job* job, krvc_read_fn read, void* read_user,
                                  krvc_listing* listing);
/* The same for the file `input_path`. */
KRVC_API int krvc_job_list_file(krvc_job* job, const char* input_path, krvc_listing* listing);
/* Lists the file `input_path` when `read` is NULL, else the stream from `read` (`input_path`
 * then NULL), as the two functions above; `used_input`, when not NULL, receives the file's full
 * path ("" for a stream) as krvc_job_run gives it. */
KRVC_API int krvc_job_list(krvc_job* job, const char* input_path, krvc_read_fn read,
                           void* read_user, krvc_listing* listing, char* used_input,
                           size_t used_input_capacity);

#ifdef __cplusplus
}
#endif

#endif /* KRVC_KRVC_H */
