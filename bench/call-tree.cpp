/*
 * Turns two callgrind dumps into costs per write. Each dump goes through callgrind_annotate, whose
 * text is parsed line by line into blocks; chosen functions are then picked out of the blocks, and
 * their inclusive cost is split between the functions they call and their own code. What is left
 * of write_one's inclusive cost after that split is the host's share. The trees live only while
 * attribute_dumps runs, and a step that fails leaves done false with a reason in why_not.
 */
#include "call-tree.h"

#include <ctype.h>
#include <glib.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

std::string
trimmed (const std::string &text)
{
  size_t from = text.find_first_not_of (" \t");
  size_t to = text.find_last_not_of (" \t\r\n");
  return from == std::string::npos ? "" : text.substr (from, to - from + 1);
}

// Peels the text from its end, so the order matters: each suffix is recognised only once the one
// after it is gone. "a.c:f(int)'2 (20x) [/lib/b.so]" loses the object, the count, the file and
// then the recursion number, giving "f(int)" and "/lib/b.so". Without brackets @object is left as
// it was.
std::string
function_of (std::string text, std::string *object)
{
  text = trimmed (text);
  size_t bracket = text.rfind (" [");
  if (bracket != std::string::npos && text.back () == ']')
    {
      if (object != nullptr)
        *object = text.substr (bracket + 2, text.size () - bracket - 3);
      text.erase (bracket);
    }
  size_t count = text.rfind (" (");
  // The 'x' before the closing parenthesis tells a call count from an argument list.
  if (count != std::string::npos && text.back () == ')' && text[text.size () - 2] == 'x')
    text.erase (count);
  // Only the first colon ends the file, so "a.cpp:N::f()" keeps its scope: "N::f()".
  size_t colon = text.find (':');
  if (colon != std::string::npos)
    text.erase (0, colon + 1);
  // The digit is required so that a quote belonging to the name itself, as in "'lambda'(int)",
  // stays.
  size_t quote = text.rfind ('\'');
  if (quote != std::string::npos && quote + 1 < text.size () && isdigit (text[quote + 1]))
    text.erase (quote);
  return text;
}

bool
parse_call_tree (const std::string &out, CallTree &tree)
{
  std::istringstream lines (out);
  CallTree::Block *block = nullptr;
  for (std::string line; std::getline (lines, line);)
    {
      /* "  8,106,637 (53.41%)  *  fn" or "  5,245,471 (34.56%)  >   fn" */
      size_t paren = line.find (")  ");
      if (paren == std::string::npos || line.find ('(') == std::string::npos)
        continue;
      std::string number = line.substr (0, line.find ('('));
      // atof stops at a comma and would read "8,106,637" as 8.
      number.erase (std::remove (number.begin (), number.end (), ','), number.end ());
      number = trimmed (number);
      if (number.empty () || !isdigit (number[0]))
        continue;
      double cost = atof (number.c_str ());
      std::string rest = line.substr (paren + 3);
      if (rest.rfind ("*  ", 0) == 0)
        {
          std::string object;
          tree.blocks.push_back ({});
          // Taken anew after each push_back, which may move the blocks. Callee lines go to this
          // block until the next "*" line; those before the first one are dropped.
          block = &tree.blocks.back ();
          block->function = function_of (rest.substr (3), &object);
          block->in_plugin = object.find ("libstreamer-rotation") != std::string::npos;
          block->has_object = !object.empty ();
          block->inclusive = cost;
        }
      else if (rest.rfind (">   ", 0) == 0 && block != nullptr)
        block->callees.push_back ({ function_of (rest.substr (4)), cost });
    }
  return !tree.blocks.empty ();
}

static bool
annotate (const std::string &annotate_path, const std::string &dump, CallTree &tree)
{
  // A threshold of 100 percent keeps the cheap functions in the listing, whose costs the sums need
  // too.
  std::string command = "'" + annotate_path + "' --auto=no --inclusive=yes --tree=calling "
                        "--threshold=100 '" + dump + "'";
  g_autofree gchar *out = nullptr;
  gint status = 0;
  if (!g_spawn_command_line_sync (command.c_str (), &out, nullptr, &status, nullptr) ||
      status != 0)
    return false;
  return parse_call_tree (out, tree);
}

// The parenthesis is part of the match, so "write_one" does not accept "write_one_more(int)".
static bool
starts_with_name (const std::string &function, const std::string &name)
{
  return function.rfind (name + "(", 0) == 0;
}

/* What the functions that @own accepts cost, split into what each function
 * outside them that they call costs (inclusive) and their own code. Blocks
 * of the same function under another file (code inlined from a header)
 * count with it; a block with neither object nor calls is the listing's
 * sum over those and is left out. */
static std::map<std::string, double>
attribute (const CallTree &tree, const std::function<bool (const CallTree::Block &)> &own)
{
  // Names are gathered before any cost is added, so that a block @own rejects still counts when
  // another block of its function was accepted.
  std::set<std::string> names;
  for (auto &b : tree.blocks)
    if (own (b))
      names.insert (b.function);
  /* A call through a stub without a symbol (a PLT entry: "0x...") takes the
   * name of the one function the stub calls. */
  std::map<std::string, const CallTree::Block *> by_name;
  for (auto &b : tree.blocks)
    if (b.has_object && !by_name.count (b.function))
      by_name[b.function] = &b;
  // Follows at most three stubs, which also ends a cycle of them. The arguments are cut off at the
  // end, so overloads share one entry.
  auto resolved = [&] (std::string name) {
    for (int hop = 0; hop < 3 && name.rfind ("0x", 0) == 0 && by_name.count (name); hop++)
      {
        const CallTree::Block *stub = by_name[name];
        if (stub->callees.size () != 1)
          break;
        name = stub->callees[0].first;
      }
    return name.substr (0, name.find ('('));
  };
  std::map<std::string, double> cost;
  for (auto &b : tree.blocks)
    {
      if (!names.count (b.function) || (!b.has_object && b.callees.empty ()))
        continue;
      double callees = 0;
      for (auto &c : b.callees)
        {
          callees += c.second;
          // A call to another chosen function gets no entry, because that function's own blocks
          // account for it. If A costs 100 and calls B for 60 and memcpy for 10, and B calls
          // malloc for 20, the result is memcpy 10, malloc 20 and own code 30 + 40, again 100.
          if (!names.count (c.first))
            cost[resolved (c.first)] += c.second;
        }
      cost["(own code)"] += b.inclusive - callees;
    }
  return cost;
}

// The first matching block decides; NAN marks a function that is not in the tree.
static double
inclusive_of (const CallTree &tree, const std::string &name)
{
  for (auto &b : tree.blocks)
    if (starts_with_name (b.function, name))
      return b.inclusive;
  return NAN;
}

Attribution
attribute_dumps (const std::string &dump_p, const std::string &dump_i, int writes)
{
  Attribution a;
  g_autofree gchar *annotate_path = g_find_program_in_path ("callgrind_annotate");
  CallTree p, i;
  if (annotate_path == nullptr)
    {
      a.why_not = "callgrind_annotate not found";
      return a;
    }
  if (!annotate (annotate_path, dump_p, p) || !annotate (annotate_path, dump_i, i))
    {
      a.why_not = "callgrind_annotate failed";
      return a;
    }
  a.plugin = attribute (p, [] (const CallTree::Block &b) { return b.in_plugin; });
  a.designed = attribute (i, [] (const CallTree::Block &b) {
    return starts_with_name (b.function, "designed_write");
  });
  double plugin_sum = 0, designed_sum = 0;
  for (auto &c : a.plugin)
    plugin_sum += c.second;
  for (auto &c : a.designed)
    designed_sum += c.second;
  // Both sides are still totals over all writes here; the division comes after. With write_one at
  // 5000, a sum of 4000 and 10 writes, the host's share is 100.
  a.host_p = inclusive_of (p, "write_one") - plugin_sum;
  a.host_i = inclusive_of (i, "write_one") - designed_sum;
  for (auto *m : { &a.plugin, &a.designed })
    for (auto &c : *m)
      c.second /= writes;
  a.host_p /= writes, a.host_i /= writes;
  // NAN survives the subtraction and the division, so a missing write_one still shows here.
  a.done = !std::isnan (a.host_p) && !std::isnan (a.host_i);
  if (!a.done)
    a.why_not = "no write_one in the dumps";
  return a;
}

