#include "call-counter.h"

static gint counting;
/* Guards count: the filter adds to it on GDBus's worker thread, the
 * command thread resets and reads it. */
static GMutex count_lock;
static CallCount count;

/* Runs on GDBus's worker thread for every message on the connection: while
 * counting, notes each outgoing method call. */
static GDBusMessage *
count_message (GDBusConnection *connection G_GNUC_UNUSED, GDBusMessage *message,
               gboolean incoming, gpointer data G_GNUC_UNUSED)
{
  if (incoming || !g_atomic_int_get (&counting) ||
      g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  gboolean no_reply =
      (g_dbus_message_get_flags (message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
  g_mutex_lock (&count_lock);
  (no_reply ? count.unanswered : count.awaited)++;
  std::string name = g_dbus_message_get_member (message);
  if (count.names.find (name) == std::string::npos)
    count.names += (count.names.empty () ? "" : ",") + name + (no_reply ? "(no reply)" : "");
  g_mutex_unlock (&count_lock);
  return message;
}

void
call_counter_install (GDBusConnection *bus)
{
  g_dbus_connection_add_filter (bus, count_message, NULL, NULL);
}

void
call_counter_start (void)
{
  g_mutex_lock (&count_lock);
  count = CallCount ();
  g_mutex_unlock (&count_lock);
  g_atomic_int_set (&counting, TRUE);
}

CallCount
call_counter_stop (void)
{
  g_atomic_int_set (&counting, FALSE);
  g_mutex_lock (&count_lock);
  CallCount result = count;
  g_mutex_unlock (&count_lock);
  return result;
}
