#include "stand-in-lines.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <sstream>

/* @text as a whole number from @min to @max; false if it is none (so that
 * a malformed line is no line, rather than an exception). */
static bool
whole_number (const std::string &text, long long min, long long max, long long *number)
{
  char *end = nullptr;
  // strtoll() sets errno on overflow but does not clear it on success, so a stale value would
  // refuse a good number.
  errno = 0;
  long long n = strtoll (text.c_str (), &end, 10);
  // "12x" stops at the x and fails; empty text needs its own test, since there the end pointer
  // already sits on the terminator.
  if (text.empty () || *end != '\0' || errno != 0 || n < min || n > max)
    return false;
  *number = n;
  return true;
}

std::optional<StreamerSet>
parse_streamer_set (const std::string &line)
{
  static const std::regex set_line (
      "streamer: set channel=(\\d+) interface=(\\S+) property=(\\S+) type=(\\S+) "
      "value=(-?\\d+) from=(\\S+)( rejected)?");
  std::smatch m;
  long long channel, value;
  if (!std::regex_match (line, m, set_line) || !whole_number (m[1], 0, INT_MAX, &channel) ||
      !whole_number (m[5], INT_MIN, INT_MAX, &value))
    return std::nullopt;
  // The casts lose nothing because the ranges were checked above; the last group is optional, and
  // its presence alone means rejected.
  return StreamerSet{ (int) channel, m[2], m[3], m[4], (int) value, m[6], m[7].matched };
}

bool
starts_answer (const std::string &line, const std::string &start)
{
  // The size test comes first, so the character after the prefix is read only when the line goes
  // on.
  return line.rfind (start, 0) == 0 &&
         (line.size () == start.size () || line[start.size ()] == ' ' || line[start.size ()] == ':');
}

std::vector<std::string>
words_of (const std::string &text)
{
  std::vector<std::string> words;
  std::istringstream stream (text);
  for (std::string word; stream >> word;)
    words.push_back (word);
  return words;
}

std::optional<Values>
parse_host_values (const std::string &line)
{
  auto words = words_of (line);
  if (words.empty () || words[0] != HOST_VALUES)
    return std::nullopt;
  Values values;
  values.rotations.assign (words.begin () + 1, words.end ());
  return values;
}

std::optional<Values>
parse_streamer_values (const std::string &line)
{
  if (line.rfind (STREAMER_VALUES, 0) != 0)
    return std::nullopt;
  auto words = words_of (line.substr (strlen (STREAMER_VALUES)));
  Values values;
  for (size_t i = 0; i < words.size (); i++)
    {
      size_t equals = words[i].find ('=');
      if (equals == std::string::npos)
        return std::nullopt;
      // "2=-" gives the name "2" and the value "-"; names other than "writes" are dropped, so a
      // rotation's position is its order in the line.
      std::string name = words[i].substr (0, equals), value = words[i].substr (equals + 1);
      long long writes;
      if (name == "writes" && !whole_number (value, 0, LONG_MAX, &writes))
        return std::nullopt;
      if (name == "writes")
        values.writes = (long) writes;
      else
        values.rotations.push_back (value);
    }
  return values;
}

std::optional<HostChange>
parse_host_change (const std::string &line)
{
  static const std::regex change_line ("host: channel (\\d+) current-rotation (-?\\d+) -> (-?\\d+)");
  std::smatch m;
  long long index, from, to;
  if (!std::regex_match (line, m, change_line) || !whole_number (m[1], 0, UINT_MAX, &index) ||
      !whole_number (m[2], INT_MIN, INT_MAX, &from) || !whole_number (m[3], INT_MIN, INT_MAX, &to))
    return std::nullopt;
  return HostChange{ (unsigned) index, (int) from, (int) to };
}

std::optional<LogLine>
parse_log_line (const std::string &line)
{
  static const std::regex log_line (
      "\\[(debug|info|message|warning|critical|error)(?: ([^\\]]+))?\\] (.*)");
  std::smatch m;
  if (!std::regex_match (line, m, log_line))
    return std::nullopt;
  // Without a domain the second group did not take part in the match and converts to an empty
  // string.
  return LogLine{ m[1], m[2], m[3] };
}

std::vector<long long>
numbers_after (const std::string &line, size_t skip_words)
{
  auto words = words_of (line);
  std::vector<long long> numbers;
  for (size_t i = skip_words; i < words.size (); i++)
    {
      char *end = nullptr;
      long long n = strtoll (words[i].c_str (), &end, 10);
      // The first test catches a word with no digits at all, the second one with a tail such as
      // "7ms".
      if (end == words[i].c_str () || *end != '\0')
        break;
      numbers.push_back (n);
    }
  return numbers;
}
