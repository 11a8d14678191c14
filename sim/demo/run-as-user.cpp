/*
 * Looks a user up in the password database and fills a Launch so that the child starts under that
 * user's ids and environment.
 */
#include "run-as-user.h"

#include <pwd.h>

bool
run_as_user (const char *user, Launch *launch, std::string *error)
{
  struct passwd *pw = getpwnam (user);
  if (pw == nullptr)
    {
      *error = std::string ("no user ") + user;
      return false;
    }
  // "--" ends setpriv's own options; the command to run follows it.
  launch->prefix = { "setpriv", "--reuid=" + std::to_string (pw->pw_uid),
                     "--regid=" + std::to_string (pw->pw_gid), "--init-groups", "--" };
  launch->env = { std::string ("HOME=") + pw->pw_dir, std::string ("USER=") + pw->pw_name,
                  std::string ("LOGNAME=") + pw->pw_name };
  return true;
}
