// Placeholder until the job driver lands: every valid command line reaches this call.
#include "job/job_driver.h"

namespace job {

ResultCode runJob(Direction /*direction*/, char* /*inputName*/, char* /*outputName*/,
                  const char* /*key*/, const char* /*tagBlock*/, bool /*overwrite*/,
                  std::int32_t /*pieceSize*/) {
  return ResultCode::kWrongFunction;
}

}  // namespace job
