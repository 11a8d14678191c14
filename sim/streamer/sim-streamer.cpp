/* The stand-in streamer: owns "com.vemo.Streamer" on the system bus and
 * serves one channel object per channel with a writable int32 "Rotation".
 * It prints every Set it receives, as it arrives, and can be told to leave
 * an object out, to reject writes, to answer slowly, to kill itself after K
 * writes and to take the name over from another instance. With --quiet it
 * keeps each Set's arrival time instead of printing it, and on its standard
 * input it can be told to release its name and own it again, which is how
 * the benchmarks make the streamer appear. Told "hold", it answers no Set
 * until told "answer". */
#include <gio/gio.h>
#include <errno.h>
#include <glib-unix.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "line-output.h"
#include "stand-in-commands.h"
#include "stand-in-names.h"

/* The message of a rejected Set (REJECTED_ERROR) unless
 * --reject-message-file gives one. */
#define REJECTED_MESSAGE "Rotation rejected by the stand-in"

struct Options
{
  gint channels = 3;
  gint missing = 0;
  gint reject = 0;
  gchar *reject_message_file = NULL;
  gint delay_ms = 0;
  gint kill_after = -1;
  gboolean replace = FALSE;
  gboolean extra_reply = FALSE;
  gboolean quiet = FALSE;
  gboolean queue = FALSE;
};

static Options options;
static GMainLoop *loop;
static std::map<gint, gint> rotations; /* channel number -> last value */
static guint64 writes_received;
static gboolean owned;
static GDBusConnection *bus_connection;

/* --quiet: each Set's arrival, in g_get_monotonic_time() microseconds, kept
 * until the next "times" command instead of a line per Set. */
static std::vector<gint64> arrivals;

/* "hold": Sets are received and said but not answered until "answer", so
 * that the writer is known to be waiting for the reply. */
static gboolean holding;
static std::vector<GDBusMethodInvocation *> held;
static guint64 expected_arrivals; /* "expect N": report when N have come */
/* "reject": every Set is rejected until "accept". */
static gboolean rejecting;

static gboolean own_name (GDBusConnection *bus);
static void release_name (GDBusConnection *bus);

/* Says "reached" once as many Sets have arrived as "expect" asked for,
 * whether they came before the command or after it. */
static void
report_if_reached (void)
{
  if (expected_arrivals > 0 && arrivals.size () >= expected_arrivals)
    {
      sim_output (STREAMER_REACHED " %zu at %" G_GINT64_FORMAT, arrivals.size (),
                  arrivals.back ());
      expected_arrivals = 0;
    }
}

static void
record_arrival (void)
{
  arrivals.push_back (g_get_monotonic_time ());
  report_if_reached ();
}

static gint
channel_number (const gchar *object_path)
{
  return atoi (strrchr (object_path, '/') + 1);
}

static gchar *reject_text;

/* Whether a Set of @channel is rejected: --reject's channel, or any while
 * "reject" holds. */
static gboolean
rejects (gint channel)
{
  return channel == options.reject || rejecting;
}

static void
answer_set (GDBusMethodInvocation *invocation)
{
  gint channel = channel_number (g_dbus_method_invocation_get_object_path (invocation));

  if (rejects (channel))
    {
      g_dbus_method_invocation_return_dbus_error (invocation, REJECTED_ERROR, reject_text);
      return;
    }

  if (options.extra_reply)
    {
      /* A reply with a body, which a Set does not have: sent as a raw
       * message since GDBus checks replies against the method's signature. */
      GDBusMessage *call = g_dbus_method_invocation_get_message (invocation);
      g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply (call);
      g_dbus_message_set_body (reply, g_variant_new ("(s)", "unexpected reply body"));
      g_dbus_connection_send_message (g_dbus_method_invocation_get_connection (invocation),
                                      reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, NULL, NULL);
      g_object_unref (invocation);
      return;
    }

  g_dbus_method_invocation_return_value (invocation, NULL);
}

static gboolean
answer_later (gpointer data)
{
  answer_set (G_DBUS_METHOD_INVOCATION (data));
  return G_SOURCE_REMOVE;
}

static void
handle_set (GDBusMethodInvocation *invocation, GVariant *parameters)
{
  const gchar *interface, *property;
  g_autoptr(GVariant) value = NULL;
  gint channel = channel_number (g_dbus_method_invocation_get_object_path (invocation));

  g_variant_get (parameters, "(&s&sv)", &interface, &property, &value);
  writes_received++;
  if (options.quiet)
    record_arrival ();

  if (options.kill_after >= 0 && writes_received > (guint64) options.kill_after)
    {
      sim_output ("streamer: killing myself at write %" G_GUINT64_FORMAT, writes_received);
      raise (SIGKILL);
    }

  if (!options.quiet)
    sim_output ("streamer: set channel=%d interface=%s property=%s type=%s value=%d from=%s%s",
                channel, interface, property, g_variant_get_type_string (value),
                g_variant_get_int32 (value), g_dbus_method_invocation_get_sender (invocation),
                rejects (channel) ? " rejected" : "");
  if (!rejects (channel))
    rotations[channel] = g_variant_get_int32 (value);

  if (holding)
    held.push_back (invocation);
  else if (options.delay_ms > 0)
    g_timeout_add (options.delay_ms, answer_later, invocation);
  else
    answer_set (invocation);
}

/* Properties calls come here because the vtable has no get/set handlers:
 * that lets a Set be answered late. GDBus has already checked that the
 * property exists, is writable and has the right type. */
static void
handle_method_call (GDBusConnection *connection G_GNUC_UNUSED,
                    const gchar *sender G_GNUC_UNUSED,
                    const gchar *object_path,
                    const gchar *interface_name G_GNUC_UNUSED,
                    const gchar *method_name,
                    GVariant *parameters,
                    GDBusMethodInvocation *invocation,
                    gpointer user_data G_GNUC_UNUSED)
{
  gint channel = channel_number (object_path);
  gint rotation = rotations.count (channel) ? rotations[channel] : 0;

  if (g_str_equal (method_name, "Set"))
    handle_set (invocation, parameters);
  else if (g_str_equal (method_name, "Get"))
    g_dbus_method_invocation_return_value (
        invocation, g_variant_new ("(v)", g_variant_new_int32 (rotation)));
  else if (g_str_equal (method_name, "GetAll"))
    {
      GVariantBuilder builder;
      g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sv}"));
      g_variant_builder_add (&builder, "{sv}", ROTATION_PROPERTY, g_variant_new_int32 (rotation));
      g_dbus_method_invocation_return_value (invocation,
                                             g_variant_new ("(a{sv})", &builder));
    }
  else
    g_dbus_method_invocation_return_dbus_error (
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", method_name);
}

/* Runs on GDBus's worker thread for every incoming message, before GDBus
 * answers any of it (including Properties calls for interfaces the objects
 * do not have). Says every call other than a Set of a channel object: the
 * plugin is to make none. */
static GDBusMessage *
watch_calls (GDBusConnection *connection G_GNUC_UNUSED, GDBusMessage *message,
             gboolean incoming, gpointer data G_GNUC_UNUSED)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const gchar *interface = g_dbus_message_get_interface (message);
  const gchar *member = g_dbus_message_get_member (message);
  if (g_strcmp0 (interface, "org.freedesktop.DBus.Properties") == 0 &&
      g_strcmp0 (member, "Set") == 0)
    return message;
  sim_output ("streamer: call %s.%s on %s from %s", interface ? interface : "(none)",
              member, g_dbus_message_get_path (message), g_dbus_message_get_sender (message));
  return message;
}

static void
print_values (void)
{
  g_autoptr(GString) line = g_string_new (STREAMER_VALUES);
  for (gint n = 1; n <= options.channels; n++)
    {
      if (rotations.count (n))
        g_string_append_printf (line, " %d=%d", n, rotations[n]);
      else
        g_string_append_printf (line, " %d=-", n);
    }
  g_string_append_printf (line, " writes=%" G_GUINT64_FORMAT, writes_received);
  sim_output ("%s", line->str);
}

/* ---- The commands ---- */

/* All run on the main loop and print their own answers. */

/* What "release" and "quit" answer when there is no name to release. */
static void
say_already_released (void)
{
  sim_output (STREAMER_ALREADY_RELEASED);
}

static void
release_command (const StandInCall &)
{
  /* Answered once the bus has released the name and told everyone. */
  if (owned)
    {
      owned = FALSE;
      release_name (bus_connection);
    }
  else
    say_already_released ();
}

static void
own_command (const StandInCall &)
{
  if (!owned)
    own_name (bus_connection);
  else
    sim_output (STREAMER_ALREADY_OWNS);
}

/* Answered by the release of the name on the way out, or at once if there
 * is none to release. */
static void
quit_command (const StandInCall &)
{
  if (!owned)
    say_already_released ();
  g_main_loop_quit (loop);
}

static void
hold_replies (const StandInCall &)
{
  holding = TRUE;
  sim_output (STREAMER_HOLDING);
}

static void
answer_held (const StandInCall &)
{
  holding = FALSE;
  sim_output (STREAMER_ANSWERING " %zu held", held.size ());
  for (GDBusMethodInvocation *invocation : held)
    answer_set (invocation);
  held.clear ();
}

static void
start_rejecting (const StandInCall &)
{
  rejecting = TRUE;
  sim_output (STREAMER_REJECTING);
}

static void
stop_rejecting (const StandInCall &)
{
  rejecting = FALSE;
  sim_output (STREAMER_ACCEPTING);
}

static void
print_times (const StandInCall &)
{
  g_autoptr(GString) text = g_string_new (STREAMER_TIMES);
  for (gint64 t : arrivals)
    g_string_append_printf (text, " %" G_GINT64_FORMAT, t);
  arrivals.clear ();
  sim_output ("%s", text->str);
}

/* Arrivals are kept with --quiet only, and "reached" needs a count of at
 * least one to reach: anything else would never be answered. */
static Check
check_expect (const StandInCall &call)
{
  guint64 count = 0;
  if (!options.quiet)
    sim_output (STREAMER_START ERROR_START "expect counts arrivals, which are kept with --quiet only");
  else if (!g_ascii_string_to_unsigned (call.word_at (0), 10, 1, G_MAXUINT32, &count, NULL))
    sim_output (STREAMER_START ERROR_START "expect needs a count from 1 to %u, not '%s'", G_MAXUINT32,
                call.word_at (0));
  else
    return Check::TAKEN;
  return Check::REFUSED;
}

static void
expect_arrivals (const StandInCall &call)
{
  /* One "reached" answers one "expect": a second would leave the first
   * unanswered. */
  if (expected_arrivals > 0)
    {
      sim_output (STREAMER_START ERROR_START "expect %" G_GUINT64_FORMAT " is still waiting",
                  expected_arrivals);
      return;
    }
  expected_arrivals = call.unsigned_at (0);
  report_if_reached ();
}

/* In the order of streamer_words::all, the list that an unknown command
 * gets. */
static const StandInCommand commands[] = {
  { &streamer_words::print, RunsOn::MAIN_LOOP, [] (const StandInCall &) { print_values (); },
    NULL },
  { &streamer_words::release, RunsOn::MAIN_LOOP, release_command, NULL },
  { &streamer_words::own, RunsOn::MAIN_LOOP, own_command, NULL },
  { &streamer_words::hold, RunsOn::MAIN_LOOP, hold_replies, NULL },
  { &streamer_words::answer, RunsOn::MAIN_LOOP, answer_held, NULL },
  { &streamer_words::reject, RunsOn::MAIN_LOOP, start_rejecting, NULL },
  { &streamer_words::accept, RunsOn::MAIN_LOOP, stop_rejecting, NULL },
  { &streamer_words::times, RunsOn::MAIN_LOOP, print_times, NULL },
  { &streamer_words::expect, RunsOn::MAIN_LOOP, expect_arrivals, check_expect },
  { &streamer_words::quit, RunsOn::MAIN_LOOP, quit_command, NULL },
};

/* The bus took the name away: another instance asked for it with --replace.
 * With --queue this instance waits in the name's queue, still serving. */
static void
on_name_lost (GDBusConnection *connection G_GNUC_UNUSED, const gchar *sender G_GNUC_UNUSED,
              const gchar *path G_GNUC_UNUSED, const gchar *interface G_GNUC_UNUSED,
              const gchar *signal G_GNUC_UNUSED, GVariant *parameters,
              gpointer data G_GNUC_UNUSED)
{
  const gchar *name;

  g_variant_get (parameters, "(&s)", &name);
  if (!owned || g_strcmp0 (name, STREAMER_BUS_NAME) != 0)
    return;
  owned = FALSE;
  sim_output ("streamer: lost %s%s", name, options.queue ? " (queued)" : "");
  if (!options.queue)
    g_main_loop_quit (loop);
}

/* With --queue: the bus made this queued instance the owner. (The signal
 * that comes with a RequestName answered "owner" finds it owned already.) */
static void
on_name_acquired (GDBusConnection *connection G_GNUC_UNUSED, const gchar *sender G_GNUC_UNUSED,
                  const gchar *path G_GNUC_UNUSED, const gchar *interface G_GNUC_UNUSED,
                  const gchar *signal G_GNUC_UNUSED, GVariant *parameters,
                  gpointer data G_GNUC_UNUSED)
{
  const gchar *name;

  g_variant_get (parameters, "(&s)", &name);
  if (owned || !options.queue || g_strcmp0 (name, STREAMER_BUS_NAME) != 0)
    return;
  owned = TRUE;
  sim_output (STREAMER_OWNS);
}

static void
on_connection_closed (GDBusConnection *connection G_GNUC_UNUSED,
                      gboolean remote_peer_vanished G_GNUC_UNUSED, GError *error,
                      gpointer data G_GNUC_UNUSED)
{
  owned = FALSE;
  sim_output ("streamer: lost %s (the bus connection closed: %s)", STREAMER_BUS_NAME,
       error ? error->message : "closed");
  g_main_loop_quit (loop);
}

/* Asks for the name and waits for the bus's answer, so that "owns" is said
 * only once the bus has made this instance the owner. */
static gboolean
own_name (GDBusConnection *bus)
{
  /* GIO's owner flags have the bus's values; the reply's 1 is "primary
   * owner", 2 "in the queue". */
  const guint32 primary_owner = 1, in_queue = 2;
  guint32 flags = G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT |
                  (options.queue ? 0 : G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE) |
                  (options.replace ? G_BUS_NAME_OWNER_FLAGS_REPLACE : 0);
  g_autoptr(GError) error = NULL;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new ("(su)", STREAMER_BUS_NAME, flags), G_VARIANT_TYPE ("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  guint32 result = 0;

  if (reply != NULL)
    g_variant_get (reply, "(u)", &result);
  if (result == in_queue)
    {
      sim_output (STREAMER_QUEUED);
      return TRUE;
    }
  if (result != primary_owner)
    {
      sim_output (STREAMER_COULD_NOT_OWN "%s%s", error ? ": " : "",
           error ? error->message : "");
      return FALSE;
    }
  owned = TRUE;
  sim_output (STREAMER_OWNS);
  if (options.quiet)
    sim_output ("streamer: owned at %" G_GINT64_FORMAT, g_get_monotonic_time ());
  return TRUE;
}

static void
release_name (GDBusConnection *bus)
{
  g_autoptr(GError) error = NULL;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new ("(s)", STREAMER_BUS_NAME), NULL,
      G_DBUS_CALL_FLAGS_NONE, -1, NULL, &error);
  if (reply != NULL)
    sim_output (STREAMER_RELEASED);
  else
    sim_output (STREAMER_COULD_NOT_RELEASE ": %s", error->message);
}

/* SIGINT and SIGTERM end the main loop, and the name is released on the way
 * out. Both stay blocked in every thread and are read from a signalfd on the
 * loop. A handler would run on whichever thread the kernel hands the signal
 * to, and under ThreadSanitizer, on a thread that is not waiting in a call
 * TSan wraps, only once that thread next passes through a wrapper: GLib's
 * thread-pool spawner sleeps in a futex wait that TSan does not wrap until a
 * pool needs a thread, so a SIGTERM handed to it was never handled and the
 * streamer served on. Blocked from the start, a signal that comes before the
 * loop runs waits for it instead of killing the streamer. Returns the
 * signalfd, or -1 with errno set. */
static int
block_quit_signals (void)
{
  sigset_t quit_signals;

  sigemptyset (&quit_signals);
  sigaddset (&quit_signals, SIGINT);
  sigaddset (&quit_signals, SIGTERM);
  /* Before the first thread starts: each one inherits the mask. */
  pthread_sigmask (SIG_BLOCK, &quit_signals, NULL);
  return signalfd (-1, &quit_signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

/* Runs on the main loop. */
static gboolean
on_quit_signal (gint fd, GIOCondition condition G_GNUC_UNUSED, gpointer data G_GNUC_UNUSED)
{
  struct signalfd_siginfo info;

  /* Taken off the pending set; which of the two it was does not matter. */
  if (read (fd, &info, sizeof info) < 0)
    sim_output ("streamer: could not read the signal: %s", g_strerror (errno));
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

int
main (int argc, char **argv)
{
  int quit_signal_fd = block_quit_signals ();
  if (quit_signal_fd < 0)
    {
      fprintf (stderr, "streamer: cannot read signals from a signalfd: %s\n", g_strerror (errno));
      return 1;
    }

  GOptionEntry entries[] = {
    { "channels", 'n', 0, G_OPTION_ARG_INT, &options.channels, "Number of channel objects (3)", "N" },
    { "missing", 0, 0, G_OPTION_ARG_INT, &options.missing, "Leave out the object of channel N", "N" },
    { "reject", 0, 0, G_OPTION_ARG_INT, &options.reject, "Reject every write to channel N", "N" },
    { "reject-message-file", 0, 0, G_OPTION_ARG_FILENAME, &options.reject_message_file,
      "Read the message of a rejection from a file", "PATH" },
    { "delay-ms", 0, 0, G_OPTION_ARG_INT, &options.delay_ms, "Wait before each answer to a Set", "MS" },
    { "kill-after", 0, 0, G_OPTION_ARG_INT, &options.kill_after,
      "Answer K writes, then die by SIGKILL at the next one", "K" },
    { "replace", 0, 0, G_OPTION_ARG_NONE, &options.replace, "Take the name over from its owner", NULL },
    { "queue", 0, 0, G_OPTION_ARG_NONE, &options.queue,
      "Wait in the name's queue when it is owned, and stay there when taken over", NULL },
    { "extra-reply", 0, 0, G_OPTION_ARG_NONE, &options.extra_reply, "Answer each Set with a non-empty body", NULL },
    { "quiet", 'q', 0, G_OPTION_ARG_NONE, &options.quiet,
      "Print no line per Set; keep arrival times for the \"times\" command", NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };

  g_autoptr(GOptionContext) context = g_option_context_new ("- stand-in streamer service");
  g_option_context_add_main_entries (context, entries, NULL);
  g_autoptr(GError) error = NULL;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      return 2;
    }
  if (options.reject_message_file != NULL)
    {
      if (!g_file_get_contents (options.reject_message_file, &reject_text, NULL, &error))
        {
          fprintf (stderr, "%s\n", error->message);
          return 2;
        }
    }
  else
    reject_text = g_strdup (REJECTED_MESSAGE);

  loop = g_main_loop_new (NULL, FALSE);
  g_autoptr(GDBusConnection) bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, NULL, &error);
  if (bus == NULL)
    {
      fprintf (stderr, "streamer: no system bus: %s\n", error->message);
      return 1;
    }
  /* Leaves the loop instead of the process when the bus goes away. */
  g_dbus_connection_set_exit_on_close (bus, FALSE);
  /* What a write that resolved this instance reaches it by. */
  sim_output ("streamer: connected as %s", g_dbus_connection_get_unique_name (bus));

  g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml (CHANNEL_INTROSPECTION_XML, NULL);
  GDBusInterfaceVTable vtable = {};
  vtable.method_call = handle_method_call;

  /* Objects first, so that they exist once the name is seen. */
  for (gint n = 1; n <= options.channels; n++)
    {
      if (n == options.missing)
        continue;
      g_autofree gchar *path = g_strdup_printf (CHANNEL_PATH_FORMAT, (guint) n);
      if (g_dbus_connection_register_object (bus, path, node->interfaces[0], &vtable,
                                             NULL, NULL, &error) == 0)
        {
          fprintf (stderr, "streamer: %s\n", error->message);
          return 1;
        }
    }

  g_dbus_connection_add_filter (bus, watch_calls, NULL, NULL);
  g_signal_connect (bus, "closed", G_CALLBACK (on_connection_closed), NULL);
  g_dbus_connection_signal_subscribe (bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                      "NameLost", "/org/freedesktop/DBus", STREAMER_BUS_NAME,
                                      G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost, NULL, NULL);
  g_dbus_connection_signal_subscribe (bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                      "NameAcquired", "/org/freedesktop/DBus", STREAMER_BUS_NAME,
                                      G_DBUS_SIGNAL_FLAGS_NONE, on_name_acquired, NULL, NULL);
  bus_connection = bus;
  if (!own_name (bus))
    return 1;

  g_unix_fd_add (quit_signal_fd, G_IO_IN, on_quit_signal, NULL);
  /* Queued beside the Sets, not behind them: a stream of writes must not
   * hold the commands back. The end of the input leaves it serving. */
  static const StandInCommandTable table = { commands, G_N_ELEMENTS (commands),
                                             g_main_context_default (), NULL, STREAMER_START,
                                             G_PRIORITY_DEFAULT };
  stand_in_start_command_thread (&table);

  g_main_loop_run (loop);

  if (owned)
    release_name (bus);
  g_dbus_connection_flush_sync (bus, NULL, NULL);
  g_main_loop_unref (loop);
  close (quit_signal_fd);
  return 0;
}
