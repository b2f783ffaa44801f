// Runs the built krvc program as a child process in a working directory, with its standard
// streams redirected to files, and reports its exit status and what it wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "job/scratch_dir.h"
#include "result/result_code.h"
#include "support/argv.h"

namespace jobtest {

struct RunResult {
  int status = -1;  // exit status 0..255, or 1000 + signal when the child was killed
  std::string err;  // standard error
  std::string out;  // standard output
};

// The exit status a result code becomes (negative codes wrap around modulo 256).
inline int exitStatusOf(result::ResultCode code) { return result::toInt(code) & 0xFF; }

// Starts `program` with `args` in `workDir`. Standard input is `stdinFd` when given, else the
// file `stdinPath` (/dev/null when empty); standard output is `stdoutFd` when given, else a
// file in `ioDir`, and standard error `stderrFd` when given, else a file there. Returns the
// child's pid.
inline pid_t startProgram(const std::string& program, const std::string& workDir,
                          const std::string& ioDir, const std::vector<std::string>& args,
                          const std::string& stdinPath = "", int stdinFd = -1, int stdoutFd = -1,
                          int stderrFd = -1) {
  testsupport::Argv command(program, args);
  const std::string outPath = ioDir + "/stdout";
  const std::string errPath = ioDir + "/stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = stdinFd >= 0
                       ? stdinFd
                       : open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
    const int out =
        stdoutFd >= 0 ? stdoutFd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err =
        stderrFd >= 0 ? stderrFd : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(workDir.c_str()) != 0) _exit(200);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(command.argv()[0], command.argv());
    _exit(201);
  }
  return pid;
}

inline pid_t startKrvc(const std::string& workDir, const std::string& ioDir,
                       const std::vector<std::string>& args, const std::string& stdinPath = "",
                       int stdinFd = -1, int stdoutFd = -1) {
  return startProgram(KRVC_BINARY, workDir, ioDir, args, stdinPath, stdinFd, stdoutFd);
}

inline RunResult finishKrvc(pid_t pid, const std::string& ioDir) {
  RunResult result;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "cannot run " << KRVC_BINARY;
    return result;
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
  if (std::filesystem::exists(ioDir + "/stdout")) result.out = readFile(ioDir + "/stdout");
  result.err = readFile(ioDir + "/stderr");
  return result;
}

// Runs krvc to its end. The working directory is `work`; the io files live in `io`.
inline RunResult runKrvc(const ScratchDir& work, const ScratchDir& io,
                         const std::vector<std::string>& args, const std::string& stdinPath = "") {
  return finishKrvc(startKrvc(work.path().string(), io.path().string(), args, stdinPath),
                    io.path().string());
}

}  // namespace jobtest
