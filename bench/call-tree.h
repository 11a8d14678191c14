/* What callgrind_annotate's call tree says the plugin's instructions go
 * to: its --tree=calling listing parsed into blocks, one per function, and
 * the inclusive costs of the calls that chosen functions make. */
#pragma once

#include <map>
#include <string>
#include <vector>

/* One function's entry in the listing: its inclusive cost and what each
 * function it calls costs, inclusive. */
struct CallTree
{
  struct Block
  {
    std::string function; /* without the file, the object and any "'2" */
    bool in_plugin = false, has_object = false;
    double inclusive = 0;
    std::vector<std::pair<std::string, double>> callees;
  };
  std::vector<Block> blocks;
};

/* @text with blanks at both ends removed. */
std::string trimmed (const std::string &text);
/* "file:function(args) (20x) [object]" -> "function(args)"; @object gets
 * the object. */
std::string function_of (std::string text, std::string *object = nullptr);
/* Parses the listing @out into @tree; false when it holds no block. */
bool parse_call_tree (const std::string &out, CallTree &tree);

/* Per write: the calls of the plugin's functions and of the worker's
 * designed_write, by callee, and what the host's setter and notification
 * (for the plugin) and the call (for (i)) cost around them. */
struct Attribution
{
  bool done = false;
  std::string why_not;
  std::map<std::string, double> plugin, designed;
  double host_p = 0, host_i = 0;
};

/* Runs callgrind_annotate on the dumps of @writes writes through the plugin
 * and of as many designed writes, and attributes their costs. */
Attribution attribute_dumps (const std::string &dump_p, const std::string &dump_i, int writes);
