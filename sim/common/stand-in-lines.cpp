#include "stand-in-lines.h"

#include <stdlib.h>

#include <regex>
#include <sstream>

std::optional<StreamerSet>
parse_streamer_set (const std::string &line)
{
  static const std::regex set_line (
      "streamer: set channel=(\\d+) interface=(\\S+) property=(\\S+) type=(\\S+) "
      "value=(-?\\d+)( rejected)?");
  std::smatch m;
  if (!std::regex_match (line, m, set_line))
    return std::nullopt;
  return StreamerSet{ std::stoi (m[1]), m[2], m[3], m[4], std::stoi (m[5]), m[6].matched };
}

static std::vector<std::string>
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
  if (words.empty () || words[0] != "values")
    return std::nullopt;
  Values values;
  values.rotations.assign (words.begin () + 1, words.end ());
  return values;
}

std::optional<Values>
parse_streamer_values (const std::string &line)
{
  auto words = words_of (line);
  if (words.size () < 2 || words[0] != "streamer:" || words[1] != "values")
    return std::nullopt;
  Values values;
  for (size_t i = 2; i < words.size (); i++)
    {
      size_t equals = words[i].find ('=');
      if (equals == std::string::npos)
        return std::nullopt;
      std::string name = words[i].substr (0, equals), value = words[i].substr (equals + 1);
      if (name == "writes")
        values.writes = std::stol (value);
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
  if (!std::regex_match (line, m, change_line))
    return std::nullopt;
  return HostChange{ (unsigned) std::stoul (m[1]), std::stoi (m[2]), std::stoi (m[3]) };
}

std::optional<LogLine>
parse_log_line (const std::string &line)
{
  static const std::regex log_line (
      "\\[(debug|info|message|warning|critical|error)(?: ([^\\]]+))?\\] (.*)");
  std::smatch m;
  if (!std::regex_match (line, m, log_line))
    return std::nullopt;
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
      if (end == words[i].c_str () || *end != '\0')
        break;
      numbers.push_back (n);
    }
  return numbers;
}
