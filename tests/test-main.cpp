/* The tests' main: GoogleTest's, plus one line per case as it ends, appended
 * to the file TESSIVAR_PROGRESS names (./run shows it while the suite runs;
 * meson test shows a program's output only once the whole program has
 * ended). */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

class ProgressListener : public ::testing::EmptyTestEventListener
{
public:
  ProgressListener (int fd, std::string program) : fd_ (fd), program_ (std::move (program)) {}

  void OnTestEnd (const ::testing::TestInfo &info) override
  {
    const ::testing::TestResult *result = info.result ();
    std::string line = program_ + ": " + info.test_suite_name () + "." + info.name () + " " +
                       (result->Skipped () ? "skipped" : result->Passed () ? "ok" : "FAILED") +
                       " (" + std::to_string (result->elapsed_time ()) + " ms)\n";
    /* One write per line on an O_APPEND file: programs that run at the same
     * time do not cut into each other's lines. */
    (void) !write (fd_, line.data (), line.size ());
  }

private:
  int fd_;
  std::string program_;
};

} // namespace

int
main (int argc, char **argv)
{
  ::testing::InitGoogleTest (&argc, argv);
  const char *progress = getenv ("TESSIVAR_PROGRESS");
  if (progress != nullptr && progress[0] != '\0')
    {
      int fd = open (progress, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0)
        {
          std::string program = argv[0];
          program = program.substr (program.rfind ('/') + 1);
          ::testing::UnitTest::GetInstance ()->listeners ().Append (
              new ProgressListener (fd, program));
        }
    }
  return RUN_ALL_TESTS ();
}
