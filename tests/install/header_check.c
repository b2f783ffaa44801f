/* Compiled as C99 and as C++ by check_header.sh: the header must compile cleanly in each,
 * every declaration must have the type the API promises, and the records must have the same
 * layout in each language, which the lines printed here show. Nothing is linked or called. */
#include <krvc/krvc.h>
#include <stddef.h>
#include <stdio.h>

#define LAYOUT(type, field)                                                   \
  printf(#type "." #field " %lu %lu\n", (unsigned long)offsetof(type, field), \
         (unsigned long)sizeof(((type*)0)->field))

static int takesFunctions(void) {
  int (*version)(void) = NULL;
  const char* (*versionString)(void) = NULL;
  const char* (*resultMessage)(int) = NULL;
  void (*optionsInit)(krvc_options*) = NULL;
  int (*jobCreate)(const krvc_options*, krvc_job**) = NULL;
  void (*jobDestroy)(krvc_job*) = NULL;
  int (*runStream)(krvc_job*, krvc_read_fn, void*, krvc_write_fn, void*) = NULL;
  int (*runFiles)(krvc_job*, const char*, const char*, char*, size_t) = NULL;
  int (*listStream)(krvc_job*, krvc_read_fn, void*, krvc_listing*) = NULL;
  int (*listFile)(krvc_job*, const char*, krvc_listing*) = NULL;
  /* sizeof does not evaluate its operand: a wrong type fails to compile, nothing is linked. */
  return (int)(sizeof(version = krvc_version) + sizeof(versionString = krvc_version_string) +
               sizeof(resultMessage = krvc_result_message) +
               sizeof(optionsInit = krvc_options_init) + sizeof(jobCreate = krvc_job_create) +
               sizeof(jobDestroy = krvc_job_destroy) + sizeof(runStream = krvc_job_run_stream) +
               sizeof(runFiles = krvc_job_run_files) + sizeof(listStream = krvc_job_list_stream) +
               sizeof(listFile = krvc_job_list_file));
}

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
  return takesFunctions() > 0 ? 0 : 1;
}
