/* Counts the method calls that go out on the shared connection while
 * counting is on: those whose sender waits for a reply, those sent without
 * expecting one (match rules), and their names. */
#pragma once

#include <gio/gio.h>

#include <string>

struct CallCount
{
  guint awaited = 0, unanswered = 0;
  std::string names; /* comma-separated, "(no reply)" after the unanswered */
};

/* Installs the counter's message filter on @bus. */
void call_counter_install (GDBusConnection *bus);
/* Any thread: starts counting from zero; ends counting and gives the
 * count. */
void call_counter_start (void);
CallCount call_counter_stop (void);
