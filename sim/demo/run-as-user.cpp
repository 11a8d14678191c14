/*
 * Looks a user up in the password database and turns the entry into a setpriv prefix and login
 * variables; command() puts that prefix before a program's own arguments.
 */
#include "run-as-user.h"

#include <pwd.h>

std::vector<std::string>
RunAs::command (std::vector<std::string> argv) const
{
  // An empty prefix leaves argv as it was.
  argv.insert (argv.begin (), prefix.begin (), prefix.end ());
  return argv;
}

bool
run_as_user (const char *user, RunAs *as, std::string *error)
{
  struct passwd *pw = getpwnam (user);
  if (pw == nullptr)
    {
      *error = std::string ("no user ") + user;
      return false;
    }
  as->prefix = { "setpriv", "--reuid=" + std::to_string (pw->pw_uid),
                 "--regid=" + std::to_string (pw->pw_gid), "--init-groups", "--" };
  as->env = { std::string ("HOME=") + pw->pw_dir, std::string ("USER=") + pw->pw_name,
              std::string ("LOGNAME=") + pw->pw_name };
  return true;
}
