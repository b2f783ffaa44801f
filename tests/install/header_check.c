/* Compiled as C99 and as C++ by check_header.sh: the header must compile cleanly in each,
 * every declaration must have the type the API promises (KRVC_CHECK_TYPES, compiled but not
 * linked), and the records must have the same layout in each language, which the lines printed
 * here show. Nothing of the library is called. */
#include <krvc/krvc.h>
#include <stddef.h>
#include <stdio.h>

#define LAYOUT(type, field)                                                   \
  printf(#type "." #field " %lu %lu\n", (unsigned long)offsetof(type, field), \
         (unsigned long)sizeof(((type*)0)->field))

#ifdef KRVC_CHECK_TYPES
/* Compiled, never linked: each pointer takes its function only if the types are the API's. */
int (*checkVersion)(void) = krvc_version;
const char* (*checkVersionString)(void) = krvc_version_string;
const char* (*checkResultMessage)(int) = krvc_result_message;
int (*checkOptionsInit)(krvc_options*, size_t) = krvc_options_init;
int (*checkJobCreate)(const krvc_options*, krvc_job**) = krvc_job_create;
void (*checkJobDestroy)(krvc_job*) = krvc_job_destroy;
int (*checkRunStream)(krvc_job*, krvc_read_fn, void*, krvc_write_fn, void*) = krvc_job_run_stream;
int (*checkRunFiles)(krvc_job*, const char*, const char*, char*, size_t) = krvc_job_run_files;
int (*checkListStream)(krvc_job*, krvc_read_fn, void*, krvc_listing*) = krvc_job_list_stream;
int (*checkListFile)(krvc_job*, const char*, krvc_listing*) = krvc_job_list_file;
#endif

int main(void) {
  printf("version %d %s\n", KRVC_VERSION_NUMBER, KRVC_VERSION_STRING);
  printf("enums %lu %lu %d %d\n", (unsigned long)sizeof(krvc_result),
         (unsigned long)sizeof(krvc_direction), (int)KRVC_BZ_CONFIG_ERROR, (int)KRVC_TEST);
  printf("krvc_options %lu\n", (unsigned long)sizeof(krvc_options));
  LAYOUT(krvc_options, size);
  LAYOUT(krvc_options, direction);
  LAYOUT(krvc_options, key);
  LAYOUT(krvc_options, user_data);
  LAYOUT(krvc_options, piece_size);
  LAYOUT(krvc_options, data_format);
  LAYOUT(krvc_options, size_set);
  LAYOUT(krvc_options, workers);
  LAYOUT(krvc_options, bzip_block_size);
  LAYOUT(krvc_options, bzip_work_factor);
  LAYOUT(krvc_options, overwrite);
  LAYOUT(krvc_options, print_names);
  LAYOUT(krvc_options, trace_level);
  LAYOUT(krvc_options, loop_trace);
  LAYOUT(krvc_options, key_trace);
  LAYOUT(krvc_options, bzip_verbosity);
  LAYOUT(krvc_options, message);
  LAYOUT(krvc_options, message_user);
  LAYOUT(krvc_options, progress);
  LAYOUT(krvc_options, progress_user);
  LAYOUT(krvc_options, ask_key);
  LAYOUT(krvc_options, ask_key_user);
  printf("krvc_listing %lu\n", (unsigned long)sizeof(krvc_listing));
  LAYOUT(krvc_listing, name);
  LAYOUT(krvc_listing, user_data);
  LAYOUT(krvc_listing, user_data_length);
  LAYOUT(krvc_listing, type);
  LAYOUT(krvc_listing, mode);
  LAYOUT(krvc_listing, origin);
  LAYOUT(krvc_listing, format);
  LAYOUT(krvc_listing, version);
  LAYOUT(krvc_listing, ebcdic_header);
  LAYOUT(krvc_listing, header_length);
  LAYOUT(krvc_listing, key_needed);
  LAYOUT(krvc_listing, blocks);
  LAYOUT(krvc_listing, pieces);
  LAYOUT(krvc_listing, largest_block);
  return 0;
}
