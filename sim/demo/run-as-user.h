/* Running a side as the user its service runs as on a device. */
#pragma once

#include <string>

#include "stand-in-rig.h"

/* How to run a program as @user (needs root): setpriv, which execs the
 * program itself, so that a signal sent to the child reaches the program,
 * with @user's HOME, USER and LOGNAME. False with @error if there is no such
 * user. */
bool run_as_user (const char *user, Launch *launch, std::string *error);
