/* The lines the stand-ins print, as their drivers read them: one parser per
 * kind of line, the lines that say a stand-in is ready, and the streamer's
 * lines that follow its connection and its name.
 * docs/stand-ins.md has the whole protocol; the commands and their answers
 * are in stand-in-words.h. */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "stand-in-words.h"

/* A host (the stand-in host or the benchmark worker) has loaded the plugin
 * and takes commands. */
#define HOST_READY_LINE "host: ready"
/* The streamer owns its name and serves its objects: at its start, after
 * "own", or when it comes to the head of the name's queue. */
#define STREAMER_READY_LINE STREAMER_OWNS
/* The streamer's first line: its connection's unique name follows. */
#define STREAMER_CONNECTED STREAMER_START "connected as "
/* With --quiet, right after STREAMER_READY_LINE: the time follows. */
#define STREAMER_OWNED_AT STREAMER_START "owned at "

/* "streamer: set channel=C interface=I property=P type=T value=V from=S[ rejected]":
 * one Set the streamer received, from the connection whose unique name is
 * S. */
struct StreamerSet
{
  int channel;
  std::string interface;
  std::string property;
  std::string type;
  int value;
  std::string sender;
  bool rejected;
};
std::optional<StreamerSet> parse_streamer_set (const std::string &line);

/* "values R R - ..." from the host (one per array element, "-" where the
 * element is not a channel) and "streamer: values 1=R 2=- ... writes=N" from
 * the streamer ("-" where it has received nothing): the rotations in
 * channel order, as printed. */
struct Values
{
  std::vector<std::string> rotations;
  long writes = -1; /* the streamer's count of Sets; -1 from the host */
};
std::optional<Values> parse_host_values (const std::string &line);
std::optional<Values> parse_streamer_values (const std::string &line);

/* "host: channel I current-rotation OLD -> NEW": a change the host made, with
 * I the channel's index in the array (from 0). */
struct HostChange
{
  unsigned index;
  int from, to;
};
std::optional<HostChange> parse_host_change (const std::string &line);

/* "[level] message" for the plugin's messages (no log domain) and
 * "[level domain] message" for a library's, as the hosts print them; the
 * message keeps the hosts' escapes (a newline shows as \n). */
struct LogLine
{
  std::string level;
  std::string domain; /* empty: the plugin's own */
  std::string message;
};
std::optional<LogLine> parse_log_line (const std::string &line);

/* Whether @line starts with @start as the line that answers a command does
 * (StandInWords): it is @start, or goes on after it with a space or a
 * colon ("ok spin 4 10" starts "ok spin", "ok spin-ms 4 10" does not). */
bool starts_answer (const std::string &line, const std::string &start);

/* The words of @text, split at runs of white space. */
std::vector<std::string> words_of (const std::string &text);

/* The whole numbers after the first @skip_words words of @line, up to the
 * first word that is not one ("ok hold 120 40 7" with 2: 120, 40, 7). */
std::vector<long long> numbers_after (const std::string &line, size_t skip_words);
