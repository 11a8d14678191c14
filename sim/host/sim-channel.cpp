/*
 * Keeps a channel's rotation as a GObject property and announces its changes through
 * "notify::current-rotation", the signal a listener connects to. Setting the property and calling
 * sim_channel_set_rotation() take the same path: compare, store and print under the channel's
 * lock, then notify. Reads are atomic and take no lock. Two more functions emit the signal without
 * any change, each with a GParamSpec that is not the rotation property's own.
 */
#include "sim-channel.h"

#include "line-output.h"

#include <stdlib.h>

struct _SimChannel
{
  GObject parent_instance;
  guint index;
  gint rotation; /* read atomically; stored under set_lock */
  GMutex set_lock;
  gchar *label;
};

enum { PROP_0, PROP_CURRENT_ROTATION, PROP_LABEL, N_PROPS };
static GParamSpec *properties[N_PROPS];
// Read once, when the class is set up with the first channel; a later change no longer reaches the
// property.
static GType rotation_type = G_TYPE_INT;
static gboolean quiet;

G_DEFINE_TYPE (SimChannel, sim_channel, G_TYPE_OBJECT)

void
sim_channel_set_rotation_type (GType type)
{
  rotation_type = type;
}

static void
sim_channel_get_property (GObject *object, guint prop_id, GValue *value,
                          GParamSpec *pspec)
{
  SimChannel *self = SIM_CHANNEL (object);
  gint rotation = g_atomic_int_get (&self->rotation);

  switch (prop_id)
    {
    case PROP_CURRENT_ROTATION:
      // The value comes in the property's own type, so these branches follow rotation_type. A
      // rotation of -90 reads as 4294967206 from an unsigned property and as "-90" from a string
      // one.
      if (G_VALUE_HOLDS_INT (value))
        g_value_set_int (value, rotation);
      else if (G_VALUE_HOLDS_UINT (value))
        g_value_set_uint (value, (guint) rotation);
      else
        g_value_take_string (value, g_strdup_printf ("%d", rotation));
      break;
    case PROP_LABEL:
      g_value_set_string (value, self->label);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

static void
sim_channel_set_property (GObject *object, guint prop_id, const GValue *value,
                          GParamSpec *pspec)
{
  SimChannel *self = SIM_CHANNEL (object);

  switch (prop_id)
    {
    case PROP_CURRENT_ROTATION:
      {
        gint rotation;
        if (G_VALUE_HOLDS_INT (value))
          rotation = g_value_get_int (value);
        else if (G_VALUE_HOLDS_UINT (value))
          rotation = (gint) g_value_get_uint (value);
        else
          rotation = atoi (g_value_get_string (value));
        // Goes through the setter, so a change made with g_object_set() is locked, printed and
        // announced like any other.
        sim_channel_set_rotation (self, rotation);
      }
      break;
    case PROP_LABEL:
      g_free (self->label);
      self->label = g_value_dup_string (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

static void
sim_channel_finalize (GObject *object)
{
  SimChannel *self = SIM_CHANNEL (object);

  g_free (self->label);
  g_mutex_clear (&self->set_lock);
  G_OBJECT_CLASS (sim_channel_parent_class)->finalize (object);
}

static void
sim_channel_class_init (SimChannelClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  // With explicit notify GObject does not announce a set by itself. Without that flag, setting the
  // same rotation again would still notify, and the handler would run for no change.
  auto flags = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY |
                              G_PARAM_STATIC_STRINGS);

  object_class->get_property = sim_channel_get_property;
  object_class->set_property = sim_channel_set_property;
  object_class->finalize = sim_channel_finalize;

  // Any type other than these two gives an int property.
  if (rotation_type == G_TYPE_UINT)
    properties[PROP_CURRENT_ROTATION] = g_param_spec_uint (
        "current-rotation", "Current rotation", "Rotation in degrees",
        0, G_MAXUINT, 0, flags);
  else if (rotation_type == G_TYPE_STRING)
    properties[PROP_CURRENT_ROTATION] = g_param_spec_string (
        "current-rotation", "Current rotation", "Rotation in degrees",
        "0", flags);
  else
    properties[PROP_CURRENT_ROTATION] = g_param_spec_int (
        "current-rotation", "Current rotation", "Rotation in degrees",
        G_MININT, G_MAXINT, 0, flags);

  // Without explicit notify, each set of the label is announced, even one that leaves it the same.
  properties[PROP_LABEL] = g_param_spec_string (
      "label", "Label", "Name shown to people", NULL,
      (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  g_object_class_install_properties (object_class, N_PROPS, properties);
}

static void
sim_channel_init (SimChannel *self)
{
  // The lock lives in the instance's own memory, so it is set up here and cleared in finalize.
  g_mutex_init (&self->set_lock);
}

void
sim_channel_set_quiet (gboolean value)
{
  quiet = value;
}

SimChannel *
sim_channel_new (guint index, gint rotation)
{
  // The index counts from 0 and the label from 1: index 0 is "Channel 1".
  g_autofree gchar *label = g_strdup_printf ("Channel %u", index + 1);
  SimChannel *self = SIM_CHANNEL (g_object_new (SIM_TYPE_CHANNEL, "label", label, NULL));

  // Stored directly, with no line and no notification: nobody else has the new channel yet, so a
  // starting rotation is not a change.
  self->index = index;
  self->rotation = rotation;
  return self;
}

gint
sim_channel_get_rotation (SimChannel *self)
{
  return g_atomic_int_get (&self->rotation);
}

/* Runs on whichever thread changes the rotation; the notification, and with
 * it the plugin's handler, runs on that thread too. The store and its line
 * are made under the channel's lock, so the printed history is the order of
 * the stores; the lock is released before notifying, since the plugin's
 * handler reads the property back. */
void
sim_channel_set_rotation (SimChannel *self, gint rotation)
{
  g_mutex_lock (&self->set_lock);
  gint old = g_atomic_int_get (&self->rotation);
  // Compared under the lock, so if two threads set the same new rotation, only the first one
  // prints and notifies.
  if (old == rotation)
    {
      g_mutex_unlock (&self->set_lock);
      return;
    }
  g_atomic_int_set (&self->rotation, rotation);
  if (!quiet)
    sim_output ("host: channel %u current-rotation %d -> %d", self->index, old, rotation);
  g_mutex_unlock (&self->set_lock);

  // Notifications from two threads may arrive in another order than their stores. After 90 and
  // then 180, both handlers may read 180, so a handler has to take the value as the current one
  // and not as the one that woke it.
  g_object_notify_by_pspec (G_OBJECT (self), properties[PROP_CURRENT_ROTATION]);
}

void
sim_channel_emit_foreign_notify (SimChannel *self)
{
  // The signal's detail picks the rotation handlers, while the argument they get describes the
  // label.
  g_signal_emit_by_name (self, "notify::current-rotation", properties[PROP_LABEL]);
}

void
sim_channel_emit_uint_notify (SimChannel *self)
{
  // Made by the first caller and shared from then on; g_once_init_enter() makes other threads wait
  // until it is complete. The reference taken here is held for the life of the process.
  static GParamSpec *uint_rotation;
  if (g_once_init_enter (&uint_rotation))
    g_once_init_leave (&uint_rotation,
                       g_param_spec_ref_sink (g_param_spec_uint (
                           "current-rotation", "Current rotation", "Rotation in degrees",
                           0, G_MAXUINT, 0, G_PARAM_READWRITE)));
  g_signal_emit_by_name (self, "notify::current-rotation", uint_rotation);
}
