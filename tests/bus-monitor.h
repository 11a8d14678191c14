/* A monitor of a bus, for the tests: the bus's traffic as it routed it. */
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "line-log.h"

/* One message the bus routed, as a monitor of the bus saw it. */
struct BusMessage
{
  std::string type; /* "call", "return", "error" or "signal" */
  std::string sender, destination, path, interface, member;
  std::string body; /* the body's text (g_variant_print), "" for none */
};
std::ostream &operator<< (std::ostream &os, const BusMessage &message);
std::string describe (const std::vector<BusMessage> &messages);

/* A connection of the test's own that has become a monitor of the bus
 * (BecomeMonitor of org.freedesktop.DBus.Monitoring): it receives a copy of
 * every message the bus routes, in the order the bus routes them, and keeps
 * them all. */
class BusMonitor
{
public:
  /* False with @error filled if the bus refused. */
  bool start (const std::string &address, std::string *error);
  ~BusMonitor ();

  /* Every message the bus routed since start(), in its order. */
  const LineLog<BusMessage> &messages () const { return messages_; }

private:
  static GDBusMessage *record (GDBusConnection *, GDBusMessage *message, gboolean incoming,
                               gpointer self);
  static void filter_released (gpointer self);

  GDBusConnection *connection_ = nullptr;
  /* The filter's: GDBus calls filter_released() here, or at once, once
   * record() can no longer run; the destructor waits for it. */
  GMainContext *filter_context_ = nullptr;
  guint filter_ = 0;
  std::atomic<bool> filter_released_{ false };
  LineLog<BusMessage> messages_;
};
