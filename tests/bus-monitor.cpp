#include "bus-monitor.h"

#include <sstream>

#include "private-bus.h"

static const char *
type_name (GDBusMessageType type)
{
  switch (type)
    {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL: return "call";
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN: return "return";
    case G_DBUS_MESSAGE_TYPE_ERROR: return "error";
    case G_DBUS_MESSAGE_TYPE_SIGNAL: return "signal";
    default: return "invalid";
    }
}

static std::string
or_empty (const char *text)
{
  return text ? text : "";
}

std::ostream &
operator<< (std::ostream &os, const BusMessage &m)
{
  return os << m.type << " " << m.interface << "." << m.member << " on " << m.path << " from "
            << m.sender << " to " << m.destination << " " << m.body;
}

std::string
describe (const std::vector<BusMessage> &messages)
{
  std::ostringstream text;
  for (auto &m : messages)
    text << "  " << m << "\n";
  return text.str ();
}

/* Runs on GDBus's worker thread for every message: the incoming ones are
 * the bus's copies, kept here. Method calls are dropped once kept: GDBus
 * would answer those addressed to others, and a monitor must send nothing. */
GDBusMessage *
BusMonitor::record (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self)
{
  if (!incoming)
    return message;
  auto *monitor = (BusMonitor *) self;
  GVariant *body = g_dbus_message_get_body (message);
  g_autofree gchar *text = body ? g_variant_print (body, FALSE) : nullptr;
  BusMessage m{ type_name (g_dbus_message_get_message_type (message)),
                or_empty (g_dbus_message_get_sender (message)),
                or_empty (g_dbus_message_get_destination (message)),
                or_empty (g_dbus_message_get_path (message)),
                or_empty (g_dbus_message_get_interface (message)),
                or_empty (g_dbus_message_get_member (message)), or_empty (text) };
  monitor->messages_.append (std::move (m));
  if (g_dbus_message_get_message_type (message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    {
      g_object_unref (message);
      return nullptr;
    }
  return message;
}

bool
BusMonitor::start (const std::string &address, std::string *error)
{
  g_autoptr(GError) local_error = nullptr;
  connection_ = open_private_connection (address, &local_error);
  if (connection_ != nullptr)
    {
      /* The filter's destroy notify comes on the thread-default context of
       * the moment, unless GDBus can call it at once: one of the monitor's
       * own, which the destructor runs. */
      filter_context_ = g_main_context_new ();
      g_main_context_push_thread_default (filter_context_);
      filter_ = g_dbus_connection_add_filter (connection_, record, this, filter_released);
      g_main_context_pop_thread_default (filter_context_);
      /* No match rules: everything. */
      const gchar *no_rules[] = { nullptr };
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync (
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
          g_variant_new ("(^asu)", no_rules, 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &local_error);
      if (reply != nullptr)
        return true;
    }
  *error = std::string ("no monitor of the bus: ") + local_error->message;
  return false;
}

void
BusMonitor::filter_released (gpointer self)
{
  ((BusMonitor *) self)->filter_released_ = true;
}

BusMonitor::~BusMonitor ()
{
  if (connection_ != nullptr)
    {
      /* record() runs on GDBus's worker thread and uses this monitor: the
       * filter goes first, and the monitor waits until GDBus says that
       * record() is done with it (at once unless it was running). */
      if (filter_ != 0)
        {
          g_dbus_connection_remove_filter (connection_, filter_);
          while (!filter_released_)
            g_main_context_iteration (filter_context_, TRUE);
        }
      g_dbus_connection_close_sync (connection_, nullptr, nullptr);
      g_object_unref (connection_);
    }
  if (filter_context_ != nullptr)
    g_main_context_unref (filter_context_);
}
