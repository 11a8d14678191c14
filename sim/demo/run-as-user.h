/* Running a side as the user its service runs as on a device. */
#pragma once

#include <string>
#include <vector>

/* The command that runs a program as a user, and the environment it is
 * given on top of this process's. Empty: as this process. */
struct RunAs
{
  std::vector<std::string> prefix;
  std::vector<std::string> env;

  /* @argv run as this says. */
  std::vector<std::string> command (std::vector<std::string> argv) const;
};

/* How to run a program as @user (needs root): setpriv, which execs the
 * program itself, so that a signal sent to the child reaches the program.
 * False with @error if there is no such user. */
bool run_as_user (const char *user, RunAs *as, std::string *error);
